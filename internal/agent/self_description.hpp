#pragma once
// What the agent tells the server about itself with the enrolment and every poll.
#include <optional>
#include <string>

#include "agent/core/settings.hpp"
#include "agent/core/state.hpp"
#include "agent/jobs/job_tracker.hpp"
#include "shared/types.hpp"

namespace stv {

class SelfDescription {
 public:
  // All are the agent's and outlive it.
  SelfDescription(const Settings& settings, const JobTracker& jobs, const store& st)
      : settings_(settings), jobs_(jobs), st_(st) {}

  AgentState describe() const;

 private:
  const Settings& settings_;
  const JobTracker& jobs_;
  const store& st_;
};

// The login name as sent to the server: the part after the last "\", or empty when there is
// none or it contains "SYSTEM" in any case.
std::string reportedUserName(const std::optional<std::string>& login);

}  // namespace stv
