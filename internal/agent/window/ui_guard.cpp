/*
 * Decides from the headers alone whether a request may reach a window handler. uiGuard first
 * requires an exact loopback Host and the window cookie, then, for methods other than GET, an
 * Origin whose host equals that Host. Because Host has been checked by then, the Origin comparison
 * is against a known loopback name and port. Nothing is kept between requests.
 */
#include "agent/window/ui_guard.hpp"

#include "base/secure_compare.hpp"

namespace stv {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of the first cookie called name over all Cookie headers, in order.
std::optional<std::string_view> firstCookie(const RequestHead& req, std::string_view name) {
  // The first cookie with the name decides: a later duplicate is not tried, even when the first
  // holds a wrong value.
  for (const auto& [header, text] : req.headers) {
    if (!sameFieldName(header, "Cookie")) continue;
    std::string_view rest = text;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = trim(rest.substr(0, semi));
      // Without a semicolon the pair above took all that was left, and the empty rest ends the
      // loop.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != name) continue;
      std::string_view value = trim(pair.substr(eq + 1));
      // The size test keeps a lone quote character from counting as both the opening and the
      // closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return std::nullopt;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// No control characters or spaces, and every "%" starts a two-digit escape.
bool cleanURLText(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f) return false;
    // Both digits must lie inside the text: "%41" passes, while "%4" at the end is refused before
    // s[i + 2] is read.
    if (c == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) return false;
  }
  return true;
}

// A host with an optional port: a name, or an IPv6 literal in brackets; the port all digits.
bool validHostPort(std::string_view h) {
  std::string_view port;
  if (h.starts_with('[')) {
    auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = h.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
    port = after.empty() ? after : after.substr(1);
  } else {
    auto colon = h.rfind(':');
    if (colon != std::string_view::npos) {
      // More than one colon outside brackets is refused, so an IPv6 address must be written
      // "[::1]:80" and not "::1:80". An empty port, as in "localhost:", passes.
      if (h.substr(0, colon).find(':') != std::string_view::npos) return false;
      port = h.substr(colon + 1);
    }
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  }
  for (char c : port) {
    if (!isDigit(c)) return false;
  }
  return true;
}

}  // namespace

bool sameSecret(std::string_view a, std::string_view b) { return constantTimeEqual(a, b); }

bool uiHostOK(const RequestHead& req, int port) {
  if (req.headerCount("Host") != 1) return false;
  const std::string host = req.header("Host");
  std::string p = ":";
  p += std::to_string(port);
  return host == "127.0.0.1" + p || host == "localhost" + p;
}

bool uiAuthed(const RequestHead& req, const std::string& token) {
  auto value = firstCookie(req, kUICookie);
  return value && sameSecret(*value, token);
}

std::optional<std::string> urlHost(std::string_view url) {
  if (!cleanURLText(url)) return std::nullopt;
  std::string_view rest = url;
  // A scheme, when the text has one before any "/", "?" or "#".
  auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon < rest.find_first_of("/?#")) {
    std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty() || !isAlpha(scheme[0])) return std::nullopt;
    for (char c : scheme) {
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    rest = rest.substr(colon + 1);
  }
  if (!rest.starts_with("//")) return std::string();
  rest = rest.substr(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information ends at the last "@", so "a@b@localhost:80" leaves "localhost:80".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (!validHostPort(authority)) return std::nullopt;
  return std::string(authority);
}

bool uiGuard(const RequestHead& req, int port, const std::string& token) {
  if (!uiHostOK(req, port) || !uiAuthed(req, token)) return false;
  if (req.method == "GET") return true;
  auto origin = urlHost(req.header("Origin"));
  // An Origin of "null" parses to an empty host, which cannot equal the Host accepted above, so
  // the request is refused.
  return origin && *origin == req.header("Host");
}

}  // namespace stv
