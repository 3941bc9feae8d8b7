/*
 * Turns counts, sizes and long lines into display text, with functions that share no state.
 */
#include "agent/core/human.hpp"

#include <fmt/format.h>

namespace stv {

std::string human(std::int64_t n) {
  constexpr std::int64_t kUnit = 1024;
  if (n < kUnit) return fmt::format("{} B", n);
  std::int64_t q = n / kUnit;
  int u = 0;
  double div = kUnit;
  // q only picks the unit; the fraction comes from div. 1,048,575 bytes leave q at 1023, so they
  // print as 1024.0 KB.
  while (q > kUnit - 1) {
    q /= kUnit;
    u++;
    div *= kUnit;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / div, "KMGTPE"[u]);
}

std::string plural(std::int64_t n, const std::string& word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

std::string shortened(std::string_view text) {
  constexpr std::size_t kLongest = 2000;
  if (text.size() <= kLongest) return std::string(text);
  // If byte 2,000 continues a character begun at 1,999, cut moves back to 1,999.
  std::size_t cut = kLongest;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  return std::string(text.substr(0, cut)) + "\u2026";
}

}  // namespace stv
