#pragma once
// Carries out the commands of the server's poll answers, on the poll loop's thread; a folder
// listing gets a task of its own, so that a slow folder does not hold up the polls.
#include <string>

#include "agent/core/timing.hpp"
#include "agent/jobs/job_tracker.hpp"
#include "agent/server/server_link.hpp"
#include "base/json.hpp"
#include "base/tasks.hpp"

namespace stv {

class CommandHandler {
 public:
  // All are the agent's and outlive the handler.
  CommandHandler(JobTracker& jobs, const ServerLink& link, const Timing& timing)
      : jobs_(jobs), link_(link), timing_(timing) {}
  CommandHandler(const CommandHandler&) = delete;
  CommandHandler& operator=(const CommandHandler&) = delete;

  // Malformed commands and unknown types are ignored.
  void handle(const std::string& id, const std::string& type, const json::Value& params);

 private:
  JobTracker& jobs_;
  const ServerLink& link_;
  const Timing& timing_;
  // Last member: destroyed first, so its running tasks finish while the handler is whole.
  TaskGroup listDirTasks_{4, 64};
};

}  // namespace stv
