#include "agent/server/poll_pace.hpp"

#include <algorithm>
#include <cstdint>

#include "base/random.hpp"

namespace stv {

PollPace::PollPace(const Timing& timing, std::function<double()> unit)
    : timing_(timing), unit_(std::move(unit)), ceiling_(timing.backoffFirst) {}

Clock::duration PollPace::jittered(Clock::duration ceiling) const {
  const double u = std::clamp(unit_(), 0.0, 1.0);
  return std::chrono::duration_cast<Clock::duration>(ceiling * u);
}

Clock::duration PollPace::backOff() {
  const Clock::duration wait = std::max(timing_.pollFloor, jittered(ceiling_));
  if (ceiling_ < timing_.backoffDoubleBelow) ceiling_ *= 2;
  return wait;
}

Clock::duration PollPace::afterAnswer(Clock::duration took, bool held, bool carried) {
  // A hold that ended at once with nothing in it is a server (or something before it) that does
  // not hold: polling again at once would make a loop of full state reports.
  if (held && !carried && took < timing_.pollFloor) return backOff();
  ceiling_ = timing_.backoffFirst;
  return took < timing_.pollFloor ? timing_.pollFloor : Clock::duration::zero();
}

Clock::duration PollPace::afterFailure(std::optional<Clock::duration> retryAfter) {
  if (!retryAfter) return backOff();
  return std::clamp(*retryAfter, timing_.pollFloor, timing_.retryAfterMax);
}

Clock::duration PollPace::atStart() const { return jittered(timing_.startSplay); }

double randomUnit() {
  std::uint32_t n = 0;
  randomBytes(reinterpret_cast<unsigned char*>(&n), sizeof n);
  return static_cast<double>(n) / static_cast<double>(UINT32_MAX);
}

}  // namespace stv
