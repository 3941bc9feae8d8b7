#pragma once
// The update loop: asks the server for a newer agent now and then, never during a job; only in
// the service.
#include "agent/core/settings.hpp"
#include "agent/core/timing.hpp"
#include "agent/install/self_update.hpp"
#include "agent/jobs/job_tracker.hpp"
#include "agent/server/server_link.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/service_thread.hpp"

namespace stv {

class UpdateService {
 public:
  // All are the agent's and outlive the service.
  UpdateService(const Settings& settings, const Timing& timing, Logger& log, const ServerLink& link,
                const JobTracker& jobs, SelfUpdater& updater)
      : settings_(settings), timing_(timing), log_(log), link_(link), jobs_(jobs), updater_(updater) {}
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // Nothing starts unless updates are wanted.
  void start(const Context& stop);
  void stop();

  // One check: nothing when no newer agent is offered; on success the process ends with status 3.
  Error checkOnce(const Context& ctx);

 private:
  void loop(const Context& stop);

  const Settings& settings_;
  const Timing& timing_;
  Logger& log_;
  const ServerLink& link_;
  const JobTracker& jobs_;
  SelfUpdater& updater_;
  ServiceThread thread_;
};

}  // namespace stv
