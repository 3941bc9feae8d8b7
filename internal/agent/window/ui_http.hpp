#pragma once
// What a window handler sees: the request with a bounded way to read its body, and the replies.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/window/http_body.hpp"
#include "agent/window/http_head.hpp"
#include "agent/window/http_reply.hpp"
#include "base/context.hpp"
#include "base/json.hpp"

namespace stv {

struct UIRequest {
  const RequestHead& http;
  // Ends when the client hangs up or the window server stops.
  const Context& ctx;
  // The body when it is at most limit bytes long and arrives whole; nullopt otherwise.
  BodyFn body;

  const std::string& method() const { return http.method; }
  // The first value of a query parameter; "" when absent.
  std::string query(const char* name) const { return http.param(name); }
};

// Reads a POST body of at most limit bytes as a JSON object into r; false when any of that fails.
template <class R>
bool readObject(const UIRequest& req, std::size_t limit, R& r) {
  if (req.method() != "POST") return false;
  auto body = req.body(limit);
  if (!body) return false;
  auto doc = json::parse(*body);
  return doc && doc->is_object() && !json::decodeValue(*doc, r);
}

// A query value as a decimal 64-bit integer with an optional sign; anything else is 0.
std::int64_t decimalOrZero(std::string_view s);

// The status, "application/json" and the JSON text followed by a line feed.
void uiJSONText(HttpReply& res, int status, std::string text);

template <class T>
void uiJSON(HttpReply& res, int status, const T& value) {
  uiJSONText(res, status, json::encode(value));
}

// 400 with {"error": message}; the caller has cleaned the message of storage and engine details.
void uiError(HttpReply& res, std::string_view message);

// 200 {"ok": true}.
void uiOK(HttpReply& res);

// A plain-text answer.
void uiText(HttpReply& res, int status, std::string text);

}  // namespace stv
