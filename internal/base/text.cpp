/*
 * Converts and checks short texts byte by byte; trimSpace returns a view into its argument, which
 * must outlive it.
 */
#include "base/text.hpp"

#include <charconv>

namespace stv {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // For "  ab " b is 2 and the last kept index 3, so the length is 2.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::optional<std::int64_t> wholeNumber(std::string_view text) {
  // from_chars accepts a minus but refuses a plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Stopping early means trailing characters: "12x" is refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string lowerHex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; i++) {
    // High half first: 0xAF becomes "af".
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

}  // namespace stv
