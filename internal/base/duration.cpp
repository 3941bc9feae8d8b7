/*
 * Reads a duration as an optional sign and a run of number and unit pairs, summed in nanoseconds.
 * takeNumber and takeUnit cut what they recognise off the front of the same view. The loop in
 * parseDuration therefore ends when the text is used up or a piece does not fit.
 */
#include "base/duration.hpp"

#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

namespace stv {

namespace {

using Nanos = long double;

// Longer names first, so that "ms" is not read as "m".
constexpr std::array<std::pair<std::string_view, Nanos>, 8> kUnits{{
    {"ns", 1.0L},
    {"us", 1e3L},
    {"\xC2\xB5s", 1e3L},  // micro sign
    {"\xCE\xBCs", 1e3L},  // Greek mu
    {"ms", 1e6L},
    {"s", 1e9L},
    {"m", 60e9L},
    {"h", 3600e9L},
}};

// isdigit is undefined for negative values, which the bytes of a micro sign can be as plain char.
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// A number with an optional fraction at the front of rest; consumed from rest.
std::optional<Nanos> takeNumber(std::string_view& rest) {
  size_t i = 0;
  Nanos value = 0;
  bool digits = false;
  for (; i < rest.size() && isDigit(rest[i]); ++i, digits = true) value = value * 10 + (rest[i] - '0');
  // "1.5" is 1 + 5 * 0.1. Digits on one side of the dot are enough, so ".5" and "5." pass while
  // "." does not.
  if (i < rest.size() && rest[i] == '.') {
    Nanos scale = 0.1L;
    for (++i; i < rest.size() && isDigit(rest[i]); ++i, digits = true, scale /= 10) value += (rest[i] - '0') * scale;
  }
  if (!digits) return std::nullopt;
  rest.remove_prefix(i);
  return value;
}

std::optional<Nanos> takeUnit(std::string_view& rest) {
  for (const auto& [name, nanos] : kUnits) {
    if (rest.starts_with(name)) {
      rest.remove_prefix(name.size());
      return nanos;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Clock::duration> parseDuration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Clock::duration::zero();
  // A lone sign would otherwise skip the loop and count as zero.
  if (text.empty()) return std::nullopt;
  Nanos total = 0;
  while (!text.empty()) {
    auto number = takeNumber(text);
    if (!number) return std::nullopt;
    auto unit = takeUnit(text);
    if (!unit) return std::nullopt;
    // "1h30m" adds 3600e9 and 30 * 60e9, which is 5400 seconds.
    total += *number * *unit;
  }
  if (total > static_cast<Nanos>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  auto ns = std::chrono::nanoseconds(static_cast<std::int64_t>(negative ? -total : total));
  return std::chrono::duration_cast<Clock::duration>(ns);
}

}  // namespace stv
