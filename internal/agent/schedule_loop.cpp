// The loop that asks for scheduled backups.
#include "agent/agent.hpp"
#include "agent/jobs/schedule.hpp"

namespace stv {

void Agent::scheduleLoop(const Context& stop) {
  if (!stop.sleepFor(timing().scheduleFirstCheck)) return;
  std::int64_t toldFuture = 0;
  do {
    if (enrolled() && !busy()) {
      State s = st_->get();
      const Session session = link_.session();
      std::int64_t now = std::time(nullptr);
      if (s.LastRun > now && s.LastRun != toldFuture) {
        logf_.logf("the last backup started {} s after this computer's clock says it is now; the schedule counts from now",
                   s.LastRun - now);
        toldFuture = s.LastRun;
      }
      std::int64_t due = nextRun(s, now, LocalZone{}, settings().retryDelay);
      if (due > 0 && now >= due && session.blocked.empty() && session.online) {
        enqueue("backup", s.FailCount > 0 ? "retry" : "schedule", "", nullptr);
      }
    }
  } while (stop.sleepFor(timing().scheduleEvery));
}

}  // namespace stv
