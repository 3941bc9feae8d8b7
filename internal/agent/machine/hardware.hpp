#pragma once
// The hardware identifier: derived from the platform UUID, so the same machine gives the same
// identifier whatever is installed on it.
#include <string>
#include <string_view>

namespace stv {

// The platform UUID as ioreg reports it; empty when it cannot be found.
std::string rawHardwareID();

// 32 lower-case hex digits, or empty for a missing or placeholder UUID. Computed once per process.
std::string hardwareID();

// The identifier that a given platform UUID text yields.
std::string hardwareIDOf(std::string_view rawUUID);

}  // namespace stv
