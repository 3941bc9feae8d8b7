#pragma once
// When the next scheduled backup is due.
#include <chrono>
#include <cstdint>
#include <ctime>

#include "agent/core/state.hpp"

namespace stv {

// Calendar arithmetic in the computer's local time zone (TZ, else the system setting).
class LocalZone {
 public:
  std::tm civil(std::int64_t unixSeconds) const;
  // The Unix time of a local calendar time; daylight saving time is worked out by the zone.
  std::int64_t unixOf(std::tm civil) const;
};

// Unix seconds of the next scheduled backup; 0 = none; a time at or before now is due. A failed
// backup is tried again retryDelay after it, a few times, before the schedule takes over.
std::int64_t nextRun(const State& s, std::int64_t now, const LocalZone& zone, std::chrono::seconds retryDelay);

}  // namespace stv
