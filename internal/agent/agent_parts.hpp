#pragma once
// The agent's components, made and wired once: each keeps its own state behind its own operations,
// and only these hold the references between them.
#include <functional>
#include <memory>
#include <string>

#include "agent/command_handler.hpp"
#include "agent/core/settings.hpp"
#include "agent/core/state.hpp"
#include "agent/core/stored_settings.hpp"
#include "agent/core/timing.hpp"
#include "agent/engine/engine_runner.hpp"
#include "agent/install/self_update.hpp"
#include "agent/jobs/job_tracker.hpp"
#include "agent/machine/net_route.hpp"
#include "agent/poll_service.hpp"
#include "agent/schedule_service.hpp"
#include "agent/self_description.hpp"
#include "agent/server/poll_pace.hpp"
#include "agent/server/server_link.hpp"
#include "agent/transfer/job_runner.hpp"
#include "agent/transfer/trouble_notices.hpp"
#include "agent/update_service.hpp"
#include "agent/window/ui_server.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/queue.hpp"
#include "base/tasks.hpp"

namespace stv {

// What an agent is made from, decided before it exists: the process's settings, the waits, and
// where the window listens (tests shrink the waits and move the window off the real ports).
struct AgentOptions {
  Settings settings;
  Timing timing;
  UIOptions ui;
  // Numbers in [0, 1] that spread the polls of a fleet; tests fix them.
  std::function<double()> randomUnit = stv::randomUnit;
};

class AgentParts {
 public:
  explicit AgentParts(AgentOptions options);
  AgentParts(const AgentParts&) = delete;
  AgentParts& operator=(const AgentParts&) = delete;

  const AgentOptions& options() const { return options_; }
  const Settings& settings() const { return options_.settings; }
  const Timing& timing() const { return options_.timing; }
  const std::string& dir() const { return options_.settings.dataDir; }
  // The state file; each part of it is written only by its owner below.
  store& state() { return *st_; }
  const store& state() const { return *st_; }
  Logger& log() { return log_; }
  // Kicked when something the poll should tell the server at once has happened.
  Signal& wake() { return wake_; }

  JobTracker& jobs() { return jobs_; }
  ServerLink& link() { return link_; }
  StoredSettings& storedSettings() { return storedSettings_; }
  const SelfDescription& self() const { return self_; }
  EngineRunner& engine() { return engine_; }
  TroubleNotices& notices() { return notices_; }
  SelfUpdater& updater() { return updater_; }
  JobRunner& runner() { return runner_; }
  CommandHandler& commands() { return commands_; }
  PollService& poll() { return poll_; }
  ScheduleService& schedule() { return schedule_; }
  UpdateService& update() { return update_; }

 private:
  const AgentOptions options_;
  const std::unique_ptr<store> st_;
  HttpClient http_{kHttpTimeout, {netRoute().proxy, netRoute().noProxy, netRoute().serverCaFile}};
  Logger log_;
  Signal wake_;
  JobTracker jobs_;
  ServerLink link_;
  StoredSettings storedSettings_;
  SelfDescription self_;
  EngineRunner engine_;
  SelfUpdater updater_;
  // Before the runner and the schedule, which tell it, so that it outlives them.
  TroubleNotices notices_;
  JobRunner runner_;
  CommandHandler commands_;
  PollService poll_;
  ScheduleService schedule_;
  UpdateService update_;
};

}  // namespace stv
