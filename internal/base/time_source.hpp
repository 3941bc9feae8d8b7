#pragma once
// Where the time comes from: the system's clocks, or in tests one that only moves when told. Every
// wait of a Context (and of what waits with one) goes through it, so that a test moves time
// instead of waiting for it.
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/mutex.hpp"

namespace stv {

using Clock = std::chrono::steady_clock;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // The monotonic time that waits and deadlines count in.
  virtual Clock::time_point now() const = 0;
  // Seconds since 1970 for the calendar: schedules, expiry, records.
  virtual std::int64_t unixNow() const = 0;
  // Waits on cv (mu held) until notified or until this clock reaches until, which may wake
  // spuriously like any condition wait; false once until has come.
  virtual bool waitUntil(CondVar& cv, Mutex& mu, Clock::time_point until) const STV_REQUIRES(mu) = 0;
};

// The system's clocks.
const std::shared_ptr<const TimeSource>& systemTime();

}  // namespace stv
