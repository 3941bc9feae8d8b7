#pragma once
// Small text helpers shared by the agent and the tools.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stv {

// s with ASCII capitals made small; other bytes (UTF-8 included) unchanged.
std::string lower(std::string_view s);

// Whether part occurs in s.
inline bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// s without leading and trailing ASCII white space (space, \t, \n, \r, \v, \f).
std::string_view trimSpace(std::string_view s);

// Decimal digits with an optional sign and nothing else; nullopt otherwise or when too large.
std::optional<std::int64_t> wholeNumber(std::string_view text);

// n bytes as 2n lower-case hex digits.
std::string lowerHex(const unsigned char* bytes, std::size_t n);

}  // namespace stv
