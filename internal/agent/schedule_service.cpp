#include "agent/schedule_service.hpp"

#include "agent/jobs/schedule.hpp"

namespace stv {

void ScheduleService::start(const Context& stop) {
  thread_.start("stv-schedule", stop, [this](const Context& s) {
    if (!s.sleepFor(timing_.scheduleFirstCheck)) return;
    do {
      checkOnce(s.unixNow());
    } while (s.sleepFor(timing_.scheduleEvery));
  });
}

void ScheduleService::stop() { thread_.stop(); }

void ScheduleService::checkOnce(std::int64_t now) {
  if (!link_.enrolled() || jobs_.busy()) return;
  notices_.scheduleLook(now);
  const State s = st_.get();
  const Session session = link_.session();
  if (s.LastRun > now && s.LastRun != toldFuture_) {
    log_.logf("the last backup started {} s after this computer's clock says it is now; the schedule counts from now",
              s.LastRun - now);
    toldFuture_ = s.LastRun;
  }
  const std::int64_t due = nextRun(s, now, LocalZone{}, settings_.retryDelay);
  if (due > 0 && now >= due && session.blocked.empty() && session.online) {
    jobs_.enqueue({JobKind::Backup, s.FailCount > 0 ? Trigger::Retry : Trigger::Schedule, "", nullptr});
  }
}

}  // namespace stv
