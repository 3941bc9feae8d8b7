/*
 * Serves the steady clock for waits and the calendar clock for dates through one shared object
 * without state.
 */
#include "base/time_source.hpp"

#include <ctime>

namespace stv {

namespace {

class SystemTime final : public TimeSource {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  std::int64_t unixNow() const override { return static_cast<std::int64_t>(std::time(nullptr)); }
  bool waitUntil(CondVar& cv, Mutex& mu, Clock::time_point until) const override STV_REQUIRES(mu) {
    return cv.waitUntil(mu, until);
  }
};

}  // namespace

const std::shared_ptr<const TimeSource>& systemTime() {
  // Built on the first call; the language makes this initialisation safe across threads.
  static const std::shared_ptr<const TimeSource> time = std::make_shared<SystemTime>();
  return time;
}

}  // namespace stv
