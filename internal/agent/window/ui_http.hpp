#pragma once
// What a window handler sees: the request with a bounded way to read its body, and the replies.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/json.hpp"

namespace stv {

struct UIRequest {
  const httplib::Request& http;
  // Ends when the window server stops.
  const Context& ctx;
  // The body when it is at most limit bytes long and arrives whole; nullopt otherwise.
  std::function<std::optional<std::string>(std::size_t limit)> body;

  const std::string& method() const { return http.method; }
  // The first value of a query parameter; "" when absent.
  std::string query(const char* name) const { return http.get_param_value(name); }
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
void uiJSONText(httplib::Response& res, int status, std::string text);

template <class T>
void uiJSON(httplib::Response& res, int status, const T& value) {
  uiJSONText(res, status, json::encode(value));
}

// 400 with {"error": message}; the caller has cleaned the message of storage and engine details.
void uiError(httplib::Response& res, std::string_view message);

// 200 {"ok": true}.
void uiOK(httplib::Response& res);

// A plain-text answer.
void uiText(httplib::Response& res, int status, std::string text);

}  // namespace stv
