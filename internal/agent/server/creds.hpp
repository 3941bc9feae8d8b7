#pragma once
// Whether held storage credentials are good enough for the work at hand.
#include <cstdint>

#include "shared/types.hpp"

namespace stv {

// For writing: held, not read-only, and valid for more than an hour (or without an end).
bool freshForWriting(const Storage* c, std::int64_t now);
// For reading: held and valid for more than half an hour (or without an end).
bool usableForReading(const Storage* c, std::int64_t now);

}  // namespace stv
