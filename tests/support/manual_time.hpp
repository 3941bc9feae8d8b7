#pragma once
// A clock that moves only when the test says: the loops' waits end when the test has moved time
// past them, and settle() tells when every loop is waiting again, so that a test steps through
// hours of schedule in milliseconds and sees each step's outcome before the next.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <set>
#include <thread>

#include "base/time_source.hpp"

namespace stv::test {

class ManualTime final : public TimeSource {
 public:
  Clock::time_point now() const override {
    MutexLock lk(mu_);
    return start_ + moved_;
  }
  std::int64_t unixNow() const override {
    MutexLock lk(mu_);
    return unixStart_ + std::chrono::duration_cast<std::chrono::seconds>(moved_).count();
  }
  // One short real wait at a time, like a spurious wake-up: the caller looks at its own condition
  // (a cancel, say) and waits again, and a move of the clock is seen within one slice.
  bool waitUntil(CondVar& cv, Mutex& mu, Clock::time_point until) const override STV_REQUIRES(mu) {
    if (now() >= until) return false;
    const auto entry = enter(until);
    (void)cv.waitUntil(mu, Clock::now() + kSlice);  // woken or not, the caller looks again
    leave(entry);
    return now() < until;
  }

  void advance(Clock::duration d) {
    MutexLock lk(mu_);
    moved_ += d;
  }
  // Waits (for real, up to timeout) until exactly n waits are for a moment still to come and none
  // for one that has come: the loops have done what the last move made due and wait again.
  bool settle(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      {
        MutexLock lk(mu_);
        const auto at = start_ + moved_;
        std::size_t ahead = 0;
        bool due = false;
        for (auto until : waits_) {
          if (until > at) {
            ahead++;
          } else {
            due = true;
          }
        }
        if (!due && ahead == n) return true;
      }
      std::this_thread::sleep_for(kSlice);
    }
    return false;
  }
  // advance, then settle.
  bool step(Clock::duration d, std::size_t n) {
    advance(d);
    return settle(n);
  }

 private:
  static constexpr auto kSlice = std::chrono::milliseconds(1);
  std::multiset<Clock::time_point>::iterator enter(Clock::time_point until) const {
    MutexLock lk(mu_);
    return waits_.insert(until);
  }
  void leave(std::multiset<Clock::time_point>::iterator entry) const {
    MutexLock lk(mu_);
    waits_.erase(entry);
  }

  mutable Mutex mu_;
  const Clock::time_point start_ = Clock::now();
  const std::int64_t unixStart_ = static_cast<std::int64_t>(std::time(nullptr));
  Clock::duration moved_ STV_GUARDED_BY(mu_) = Clock::duration::zero();
  mutable std::multiset<Clock::time_point> waits_ STV_GUARDED_BY(mu_);
};

}  // namespace stv::test
