/*
 * Splits a poll answer in two: commands are decoded one by one, then removed, and the rest is
 * decoded as a whole.
 */
#include "agent/server/poll_answer.hpp"

#include <iterator>

namespace stv {

namespace {

// The exact key wins; otherwise the first one that differs only in letter case is taken.
const json::Value* commandList(const json::Value& doc) {
  if (auto it = doc.find("commands"); it != doc.end()) return &*it;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (json::equalFoldAscii(it.key(), "commands")) return &*it;
  }
  return nullptr;
}

}  // namespace

Error readPollAnswer(json::Value doc, PollAnswer& out) {
  if (!doc.is_object()) return Error::fail("poll answer is not an object");
  if (const json::Value* list = commandList(doc)) {
    if (!list->is_array() && !list->is_null()) return Error::fail("poll answer has no command list");
    for (const auto& item : list->is_array() ? *list : json::Value::array()) {
      Command c;
      if (item.is_object() && !json::decodeValue(item, c)) out.commands.push_back(std::move(c));
    }
  }
  // Every spelling of the key goes, so a bad command cannot fail the decoding below.
  for (auto it = doc.begin(); it != doc.end();) {
    it = json::equalFoldAscii(it.key(), "commands") ? doc.erase(it) : std::next(it);
  }
  return json::decodeValue(doc, out.resp);
}

}  // namespace stv
