#pragma once
// The loop that asks for scheduled backups, and for the retries of failed ones.
#include <cstdint>

#include "agent/core/settings.hpp"
#include "agent/core/state.hpp"
#include "agent/core/timing.hpp"
#include "agent/jobs/job_tracker.hpp"
#include "agent/server/server_link.hpp"
#include "agent/transfer/trouble_notices.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "base/service_thread.hpp"

namespace stv {

class ScheduleService {
 public:
  // All are the agent's and outlive the service.
  ScheduleService(const Settings& settings, const Timing& timing, Logger& log, const store& st, const ServerLink& link,
                  JobTracker& jobs, TroubleNotices& notices)
      : settings_(settings), timing_(timing), log_(log), st_(st), link_(link), jobs_(jobs), notices_(notices) {}
  ScheduleService(const ScheduleService&) = delete;
  ScheduleService& operator=(const ScheduleService&) = delete;

  void start(const Context& stop);
  void stop();

  // One look: queues a backup when one is due, the computer is connected, online, not blocked and idle.
  void checkOnce(std::int64_t now);

 private:
  const Settings& settings_;
  const Timing& timing_;
  Logger& log_;
  const store& st_;
  const ServerLink& link_;
  JobTracker& jobs_;
  TroubleNotices& notices_;
  std::int64_t toldFuture_ = 0;  // on the loop's thread: the last run in the future already logged
  ServiceThread thread_;
};

}  // namespace stv
