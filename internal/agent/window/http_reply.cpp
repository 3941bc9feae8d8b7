/*
 * Writes the head of an HttpReply as text and cuts fixed content down to the byte range a request
 * asks for. applyRange changes the status, the headers and the fixed view, so it has to run before
 * replyHead, which takes Content-Length from the content as it then stands. The content itself is
 * not part of what replyHead returns.
 */
#include "agent/window/http_reply.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

namespace stv {

namespace {

std::string_view reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // A status not listed gets a general phrase: 204 "OK", 409 "Error".
      return status < 400 ? "OK" : "Error";
  }
}

std::optional<std::uint64_t> decimal(std::string_view s) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

struct ByteRange {
  std::uint64_t first, last;  // inclusive
};

// "bytes=a-b", "bytes=a-" or "bytes=-n" against size; nullopt for anything else, and a range
// starting past the end as {size, size}.
std::optional<ByteRange> singleRange(std::string_view header, std::uint64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view ranges = header.substr(6);
  auto dash = ranges.find('-');
  if (dash == std::string_view::npos || ranges.find(',') != std::string_view::npos) return std::nullopt;
  std::string_view a = ranges.substr(0, dash), b = ranges.substr(dash + 1);
  if (a.empty()) {
    auto n = decimal(b);
    if (!n) return std::nullopt;
    // Leaving here for empty content also keeps size - 1 below from wrapping.
    if (*n == 0 || size == 0) return ByteRange{size, size};
    // The last n bytes: of 1000, "-200" gives 800 to 999, and "-5000" gives all, 0 to 999.
    return ByteRange{*n >= size ? 0 : size - *n, size - 1};
  }
  auto first = decimal(a);
  // An open end becomes the largest number and is cut to the content below: "900-" of 1000 gives
  // 900 to 999.
  auto last = b.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : decimal(b);
  if (!first || !last || *last < *first) return std::nullopt;
  if (*first >= size) return ByteRange{size, size};
  return ByteRange{*first, std::min(*last, size - 1)};
}

}  // namespace

void HttpReply::setContent(std::string text, std::string type) {
  body = std::move(text);
  // content() now gives body, whatever view fixed still holds.
  hasFixed = false;
  contentType = std::move(type);
}

void HttpReply::setFixedContent(std::string_view content, std::string type) {
  fixed = content;
  hasFixed = true;
  contentType = std::move(type);
}

void applyRange(const RequestHead& request, HttpReply& reply) {
  if (!reply.hasFixed || reply.status != 200 || (request.method != "GET" && request.method != "HEAD")) return;
  // Set before the Range header is looked at, so whole and 416 replies carry it too.
  reply.setHeader("Accept-Ranges", "bytes");
  if (request.headerCount("Range") != 1) return;
  const std::uint64_t size = reply.fixed.size();
  auto range = singleRange(request.header("Range"), size);
  if (!range) return;
  if (range->first >= size) {
    reply.status = 416;
    reply.setHeader("Content-Range", fmt::format("bytes */{}", size));
    // hasFixed stays true, so content() is empty and Content-Length comes out as 0.
    reply.fixed = {};
    return;
  }
  reply.status = 206;
  reply.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->last, size));
  // Both ends are inclusive, hence the + 1: 800 to 999 is 200 bytes. Only the view narrows; no
  // content is copied.
  reply.fixed = reply.fixed.substr(range->first, range->last - range->first + 1);
}

std::string replyHead(const HttpReply& reply, bool keepOpen) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
  for (const auto& [name, value] : reply.headers) out += fmt::format("{}: {}\r\n", name, value);
  if (!reply.contentType.empty()) out += fmt::format("Content-Type: {}\r\n", reply.contentType);
  out += fmt::format("Content-Length: {}\r\n", reply.content().size());
  if (!keepOpen) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

std::string refusalText(int status) {
  HttpReply r;
  r.status = status;
  return replyHead(r, false);
}

}  // namespace stv
