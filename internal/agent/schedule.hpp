#pragma once
// When the next scheduled backup is due.
#include <chrono>
#include <cstdint>
#include <ctime>

#include "agent/state.hpp"

namespace stv {

// Calendar arithmetic in the computer's local time zone (TZ, else the system setting).
class LocalZone {
 public:
  std::tm civil(std::int64_t unixSeconds) const;
  // The Unix time of a local calendar time; daylight saving time is worked out by the zone.
  std::int64_t unixOf(std::tm civil) const;
};

// STV_RETRY_DELAY seconds when it reads as a whole number of at least 5, else 900.
std::chrono::seconds retryDelay();

// Unix seconds of the next scheduled backup; 0 = none; a time at or before now is due.
std::int64_t nextRun(const State& s, std::int64_t now, const LocalZone& zone);

}  // namespace stv
