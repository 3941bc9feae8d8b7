#pragma once
// What the process reads from its surroundings: the environment and the wall clock.
#include <cstdint>
#include <string>

namespace stv {

// The variable's value; "" when it is not set.
std::string envOrEmpty(const char* name);

// Seconds since 1970 by the wall clock.
std::int64_t unixNow();

}  // namespace stv
