/*
 * Builds the window's replies and reads decimal query values; the JSON replies all end in
 * uiJSONText, which adds the final line feed.
 */
#include "agent/window/ui_http.hpp"

#include <charconv>

namespace stv {

std::int64_t decimalOrZero(std::string_view digits) {
  // std::from_chars accepts a minus sign but not a plus.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text must be consumed, so "12x" gives 0, as does a number too large for 64 bits.
  return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() ? v : 0;
}

void uiJSONText(HttpReply& res, int status, std::string text) {
  res.status = status;
  text.push_back('\n');
  res.setContent(std::move(text), "application/json");
}

void uiError(HttpReply& res, std::string_view message) {
  json::Writer w;
  w.beginObject();
  w.key("error");
  w.string(message);
  w.endObject();
  uiJSONText(res, 400, w.take());
}

void uiOK(HttpReply& res) { uiJSONText(res, 200, R"({"ok":true})"); }

void uiText(HttpReply& res, int status, std::string text) {
  res.status = status;
  res.setContent(std::move(text), "text/plain; charset=utf-8");
}

}  // namespace stv
