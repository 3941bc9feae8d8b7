// The loop that asks for scheduled backups.
#include "agent/agent.hpp"
#include "agent/jobs/schedule.hpp"

namespace stv {

// Each round works out the due time afresh, so a backup held back because the agent is busy,
// offline or blocked is asked for at a later check.
void Agent::scheduleLoop(const Context& stop) {
  if (!stop.sleepFor(timing().scheduleFirstCheck)) return;
  do {
    if (enrolled() && !busy()) {
      State s = st_->get();
      const Session session = link_.session();
      std::int64_t now = std::time(nullptr);
      std::int64_t due = nextRun(s, now, LocalZone{}, settings().retryDelay);
      // Zero means nothing is scheduled and must not count as overdue.
      if (due > 0 && now >= due && session.blocked.empty() && session.online) {
        enqueue("backup", s.FailCount > 0 ? "retry" : "schedule", "", nullptr);
      }
    }
  } while (stop.sleepFor(timing().scheduleEvery));
}

}  // namespace stv
