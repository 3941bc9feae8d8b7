#pragma once
// Durations written as text: "90s", "1.5m", "1h30m", "250ms".
#include <optional>
#include <string_view>

#include "base/context.hpp"

namespace stv {

// One or more decimal numbers, each possibly with a fraction and each followed by a unit (ns, us,
// µs, ms, s, m, h), after an optional sign; "0" alone is zero. nullopt when unreadable or too long
// to represent.
std::optional<Clock::duration> parseDuration(std::string_view text);

}  // namespace stv
