/*
 * Turns the text of a request head into a RequestHead, or into the fault to answer it with, and
 * works out how the body is framed. parseRequestHead cuts the text at the blank line, tests the
 * line ends, then gives the first line to requestLine and the others to headerLine, stopping at
 * the first fault. bodyFraming works afterwards on the parsed fields alone. Parsing cuts views
 * from the caller's text, but what the head keeps is copied into strings.
 */
#include "agent/window/http_head.hpp"

#include <charconv>

#include "base/text.hpp"

namespace stv {

namespace {

constexpr std::string_view kCRLF = "\r\n";

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The characters of a method or a header name.
bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

// The cast keeps bytes above 0x7F from comparing as negative, so they pass. An empty target passes
// too and is refused later, by the test for a leading "/".
bool visibleTarget(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

// Field values may hold tabs and bytes above ASCII, never other control characters.
bool fieldValue(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes one line off the front of rest. When no CR LF is left it gives all of rest and empties it,
// so a loop over rest ends.
std::string_view nextLine(std::string_view& rest) {
  auto end = rest.find(kCRLF);
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + kCRLF.size());
  return line;
}

HeadFault requestLine(std::string_view line, RequestHead& h, const HeadLimits& limits) {
  auto sp1 = line.find(' ');
  // sp2 is npos when either space is missing, so one test covers both. Exactly two spaces may
  // occur: "GET /a b HTTP/1.1" is bad.
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return HeadFault::bad;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!token(method) || !visibleTarget(target)) return HeadFault::bad;
  if (target.size() > limits.maxTarget) return HeadFault::targetTooLong;
  if (!target.starts_with('/')) return HeadFault::bad;
  // The form is tested before the number: "HTTP/2.0" is well formed and gives the version fault,
  // while "HTTP/1.10" is one character too long and bad.
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.') return HeadFault::bad;
  if (version[5] != '1' || (version[7] != '0' && version[7] != '1')) return HeadFault::version;
  h.method = method;
  h.target = target;
  h.minorVersion = version[7] - '0';
  auto q = target.find('?');
  // Without a "?" q is npos, and substr then takes the whole target.
  h.path = percentDecode(target.substr(0, q), false);
  if (q == std::string_view::npos) return HeadFault::none;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    // Pairs are split before they are decoded, so an escaped "&" stays inside its value:
    // "a=1%262&b" gives a as "1&2" and b as "".
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    h.params.emplace_back(percentDecode(pair.substr(0, eq), true), percentDecode(value, true));
  }
  return HeadFault::none;
}

HeadFault headerLine(std::string_view line, RequestHead& h, const HeadLimits& limits) {
  auto colon = line.find(':');
  // The name must touch the colon, since a space is no token character: "Host : x" is bad, and so
  // is a continuation line that begins with a space.
  if (colon == std::string_view::npos || !token(line.substr(0, colon))) return HeadFault::bad;
  std::string_view value = trimOWS(line.substr(colon + 1));
  if (!fieldValue(value)) return HeadFault::bad;
  // Tested before adding, so a head may hold exactly maxHeaders fields.
  if (h.headers.size() >= limits.maxHeaders) return HeadFault::tooManyFields;
  h.headers.emplace_back(line.substr(0, colon), value);
  return HeadFault::none;
}

}  // namespace

bool sameFieldName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

bool RequestHead::hasHeader(std::string_view name) const { return headerCount(name) > 0; }

std::size_t RequestHead::headerCount(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += sameFieldName(k, name);
  return n;
}

std::string RequestHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameFieldName(k, name)) return v;
  }
  return "";
}

std::string RequestHead::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

// Decodes in a single pass, so the result of one escape never starts another: "%2541" gives "%41",
// not "A". The bound i + 2 < size still admits an escape that ends the text.
std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(plusIsSpace && s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

ParsedHead parseRequestHead(std::string_view text, const HeadLimits& limits) {
  ParsedHead p;
  // Lines end in CR LF; the last one is the blank line. Bytes after it are not the head's.
  auto end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    p.fault = HeadFault::bad;
    return p;
  }
  // Keeps the CR LF of the last line but not the blank line's, so rest runs empty right after the
  // last field and headerLine gets no empty line.
  std::string_view rest = text.substr(0, end + kCRLF.size());
  // A lone CR or LF is how requests are smuggled past a proxy that splits lines another way.
  for (std::size_t i = 0; i < rest.size(); i++) {
    const bool pair = rest[i] == '\r' && i + 1 < rest.size() && rest[i + 1] == '\n';
    if (pair) {
      i++;
    } else if (rest[i] == '\r' || rest[i] == '\n') {
      p.fault = HeadFault::bad;
      return p;
    }
  }
  p.fault = requestLine(nextLine(rest), p.head, limits);
  while (p.fault == HeadFault::none && !rest.empty()) {
    std::string_view line = nextLine(rest);
    p.fault = headerLine(line, p.head, limits);
  }
  return p;
}

BodyFraming bodyFraming(const RequestHead& head) {
  const std::size_t lengths = head.headerCount("Content-Length");
  if (head.hasHeader("Transfer-Encoding")) {
    // Both at once, or any coding but chunked alone, cannot be framed safely.
    if (lengths || head.headerCount("Transfer-Encoding") != 1 || lower(head.header("Transfer-Encoding")) != "chunked") {
      return {BodyFraming::invalid, 0};
    }
    return {BodyFraming::chunked, 0};
  }
  if (lengths == 0) return {BodyFraming::none, 0};
  // Repeated lengths are refused even when they are equal.
  if (lengths > 1) return {BodyFraming::invalid, 0};
  const std::string value = head.header("Content-Length");
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // from_chars skips no spaces and takes no sign here, and the pointer test refuses what follows
  // the digits, so "+5" and "12, 12" are both invalid.
  if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) {
    return {BodyFraming::invalid, 0};
  }
  // A stated length of 0 becomes none, so sized means at least one byte.
  return {n ? BodyFraming::sized : BodyFraming::none, n};
}

}  // namespace stv
