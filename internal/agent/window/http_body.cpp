/*
 * Reads a request body from a ByteSource by the framing its head gave, and hands it over whole or
 * not at all. readBody picks the path: nothing, a stated length, or readChunked, which takes size
 * lines and data in turn until the zero chunk and its trailers. A size is tested against the limit
 * before memory is set aside for it.
 */
#include "agent/window/http_body.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace stv {

namespace {

// A chunk-size line with its extensions, and each trailer field, is far below this.
constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxTrailers = 32;

// The next line without its CR LF; nullopt when it is too long, lacks its CR or the stream ends.
std::optional<std::string> readLine(ByteSource& from) {
  std::string line;
  char c;
  while (line.size() <= kMaxLine) {
    // One byte at a time, so that nothing past the line is taken: what follows is chunk data or
    // another line.
    if (from.read(&c, 1) != 1) return std::nullopt;
    if (c == '\n') {
      if (line.empty() || line.back() != '\r') return std::nullopt;
      line.pop_back();
      return line;
    }
    line.push_back(c);
  }
  return std::nullopt;
}

// Appends n bytes, looping because one read may give fewer. On failure into keeps its enlarged
// size, so callers drop it.
bool readExactly(ByteSource& from, std::size_t n, std::string& into) {
  const std::size_t start = into.size();
  into.resize(start + n);
  std::size_t got = 0;
  while (got < n) {
    long r = from.read(into.data() + start + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// The size of the next chunk: hex digits, then optional ";extensions".
std::optional<std::uint64_t> chunkSize(std::string_view line) {
  std::string_view digits = line.substr(0, line.find(';'));
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 16);
  // The end test refuses trailing characters: "1A;x=1" gives 26, "1G" gives nullopt.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

BodyRead readChunked(ByteSource& from, std::size_t limit) {
  BodyRead out;
  for (;;) {
    auto line = readLine(from);
    auto size = line ? chunkSize(*line) : std::nullopt;
    if (!size) return {BodyRead::broken, {}};
    if (*size == 0) break;
    // out.data never exceeds limit, so this subtraction cannot wrap, whereas a sum of the sizes
    // could.
    if (*size > limit - out.data.size()) return {BodyRead::tooLarge, {}};
    if (!readExactly(from, static_cast<std::size_t>(*size), out.data)) return {BodyRead::broken, {}};
    auto end = readLine(from);
    if (!end || !end->empty()) return {BodyRead::broken, {}};
  }
  for (std::size_t i = 0;; i++) {
    auto trailer = readLine(from);
    // 32 fields pass, with the blank line at i = 32; their contents are dropped.
    if (!trailer || i > kMaxTrailers) return {BodyRead::broken, {}};
    if (trailer->empty()) return out;
  }
}

}  // namespace

BodyRead readBody(ByteSource& from, const BodyFraming& framing, std::size_t limit) {
  switch (framing.kind) {
    case BodyFraming::none:
      return {};
    case BodyFraming::invalid:
      return {BodyRead::broken, {}};
    case BodyFraming::chunked:
      return readChunked(from, limit);
    case BodyFraming::sized:
      break;
  }
  if (framing.length > limit) return {BodyRead::tooLarge, {}};
  BodyRead out;
  if (!readExactly(from, static_cast<std::size_t>(framing.length), out.data)) return {BodyRead::broken, {}};
  return out;
}

}  // namespace stv
