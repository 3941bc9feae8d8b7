// The server's poll answer with its commands, and each command's parameters as the agent reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/server/poll_answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = stv::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  stv::PollAnswer answer;
  if (stv::readPollAnswer(std::move(*doc), answer)) return 0;
  if (answer.resp.Config) answer.resp.Config->Normalize();
  for (const auto& c : answer.commands) {
    if (!c.Params.is_object()) continue;
    stv::RestoreParams restore;
    (void)stv::json::decodeValue(c.Params, restore);
    stv::ListDirParams list;
    (void)stv::json::decodeValue(c.Params, list);
  }
  return 0;
}
