#pragma once
// How long the poll loop waits before its next poll. A fleet polls one server: waits after failures
// double and are drawn at random below their ceiling (full jitter), so that an outage's end or a
// refusal storm does not bring every computer back in the same second; a server that answers a
// long poll at once with nothing is backed off from like a failing one, never polled in a tight
// loop; and a refusal that says when to come back (Retry-After) is taken at its word, within bounds.
#include <chrono>
#include <functional>
#include <optional>

#include "agent/core/timing.hpp"

namespace stv {

class PollPace {
 public:
  // unit gives numbers in [0, 1]; the system's random source unless a test fixes it.
  PollPace(const Timing& timing, std::function<double()> unit);

  // After an answer to a poll that took took; asked to hold when held, carrying commands or changed
  // settings when carried. An answer within the floor is followed by the floor, counted from the
  // answer: the server sees its polls at least that far apart.
  Clock::duration afterAnswer(Clock::duration took, bool held, bool carried);
  // After a poll that failed; retryAfter is what the server asked for, if anything.
  Clock::duration afterFailure(std::optional<Clock::duration> retryAfter);
  // Before the first poll of a service started with the login session, when a fleet starts at once.
  Clock::duration atStart() const;

 private:
  Clock::duration jittered(Clock::duration ceiling) const;
  Clock::duration backOff();

  const Timing& timing_;
  std::function<double()> unit_;
  Clock::duration ceiling_;
};

// numbers in [0, 1] from the system's random source.
double randomUnit();

}  // namespace stv
