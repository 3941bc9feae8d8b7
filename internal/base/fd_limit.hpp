#pragma once
// How many descriptors the process may open.
#include <cstddef>

namespace stv {

// Raises the soft limit on open descriptors towards want (never past the hard limit): macOS starts
// programs with 256, which a few dozen window connections and the engine's pipes would exhaust.
// The soft limit in force afterwards.
std::size_t raiseOpenFileLimit(std::size_t want = 4096);

}  // namespace stv
