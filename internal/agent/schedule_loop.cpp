// The loop that asks for scheduled backups, and the record of a job the last process left cut off.
#include "agent/agent.hpp"
#include "agent/jobs/schedule.hpp"

namespace stv {

void Agent::scheduleLoop(const Context& stop) {
  if (!stop.sleepFor(timing().scheduleFirstCheck)) return;
  do {
    if (enrolled() && !busy()) {
      State s = st_->get();
      const Session session = link_.session();
      std::int64_t now = std::time(nullptr);
      std::int64_t due = nextRun(s, now, LocalZone{}, settings().retryDelay);
      if (due > 0 && now >= due && session.blocked.empty() && session.online) {
        enqueue("backup", s.FailCount > 0 ? "retry" : "schedule", "", nullptr);
      }
    }
  } while (stop.sleepFor(timing().scheduleEvery));
}

void Agent::recoverInterrupted() {
  std::string kind = st_->get().InProgress;
  if (kind.empty()) return;
  logf_.logf("the last {} was cut off (shutdown, crash or power loss)", kind);
  std::int64_t now = std::time(nullptr);
  st_->update([&](State& s) {
    if (kind == "backup" && s.FailCount == 0) s.FailCount = 1;
    std::string message =
        kind == "restore"
            ? "Stopped because the computer or Stavenor Backup shut down. Start the restore again; files already "
              "restored are skipped."
            : "Stopped because the computer or Stavenor Backup shut down. The backup continues automatically; files "
              "already uploaded are not sent again.";
    addToHistory(s, LocalJob{kind, "failed", s.LastRun, now, 0, 0, message});
    s.InProgress.clear();
  });
}

}  // namespace stv
