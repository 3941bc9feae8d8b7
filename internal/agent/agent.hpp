#pragma once
// The one agent object of the process: its data directory, server, state, log and loops.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/core/settings.hpp"
#include "agent/core/state.hpp"
#include "agent/core/timing.hpp"
#include "agent/core/version.hpp"
#include "agent/engine/engine_runner.hpp"
#include "agent/engine/listing.hpp"
#include "agent/install/self_update.hpp"
#include "agent/jobs/job_tracker.hpp"
#include "agent/jobs/jobs.hpp"
#include "agent/machine/net_route.hpp"
#include "agent/server/poll_pace.hpp"
#include "agent/server/server_link.hpp"
#include "agent/transfer/job_runner.hpp"
#include "agent/window/ui_server.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/queue.hpp"
#include "base/tasks.hpp"
#include "shared/types.hpp"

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

class Agent {
 public:
  // The data folder (settings.dataDir) must exist; New makes it and opens the log.
  explicit Agent(AgentOptions options);
  // Waits for the loops started by Run (they end with its stop context) and for list_dir tasks.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs until stop ends; never fails.
  Error Run(const Context& stop);

  // Starts the window server; an error when no port is free (agent_window.cpp).
  Error startUI();
  int uiPort() const;
  std::string uiToken() const;
  // The path the window is served under in this run, and the cookie value that admits a browser.
  std::string uiBase() const;
  std::string uiSession() const;

  const Settings& settings() const { return options_.settings; }
  const std::string& dir() const { return options_.settings.dataDir; }
  const std::string& server() const { return options_.settings.server; }
  const Timing& timing() const { return options_.timing; }
  // The state file, under its own lock.
  store& state() const { return *st_; }
  Logger& log() { return logf_; }
  // Kicked when something the poll should tell the server at once has happened.
  Signal& wake() { return wake_; }

  bool enrolled() const { return link_.enrolled(); }
  Identity identity() const { return link_.identity(); }
  // The server session: requests, enrolment, online and block, credentials, reports (server_link.hpp).
  ServerLink& link() { return link_; }
  const ServerLink& link() const { return link_; }
  void kick() { wake_.kick(); }
  bool localRestoreAllowed() const;

  // Runs the engine for the jobs, the probes and the listing (engine_runner.hpp).
  EngineRunner& engine() { return engine_; }
  const EngineRunner& engine() const { return engine_; }

  // The waiting and running jobs (job_tracker.hpp); the forwards below keep the jobs' own words.
  JobTracker& jobs() { return jobs_; }
  const JobTracker& jobs() const { return jobs_; }
  bool enqueue(const std::string& typ, const std::string& trigger, const std::string& commandID,
               std::shared_ptr<const RestoreParams> restore) {
    return jobs_.enqueue({typ, trigger, commandID, std::move(restore)});
  }
  bool busy() const { return jobs_.busy(); }

  // The backups, open-file uploads and restores, their worker, records and credentials (job_runner.hpp).
  JobRunner& runner() { return runner_; }

  // Asks for scheduled backups until stop ends (schedule_loop.cpp).
  void scheduleLoop(const Context& stop);

  // The agent's self-description, sent with enrolment and every poll (agent_state.cpp).
  AgentState agentState() const;
  // Adopts the server's folder-to-volume pairs for folders without one, on mounted volumes.
  void learnVolumes(const std::map<std::string, std::string>& folderVolumes);

  // Connects the computer with a connection code; the error is a sentence for the user (enroll.cpp).
  Error Connect(const std::string& code);

  // Polls the server until stop ends (poll.cpp).
  void pollLoop(const Context& stop);
  // One poll and the applying of its answer; gives the request's error, and in carried whether
  // the answer brought commands or settings.
  Error pollOnce(const Context& ctx, bool wait, bool needCreds, bool* carried = nullptr);
  // Carries out one server command; malformed ones are ignored (commands.cpp).
  void handleCommand(const std::string& id, const std::string& type, const json::Value& params);

  // The backup's rows one level below prefix (a backup key ending in "/") as at the moment at (0 for
  // the latest), sorted, at most 5,000; and whether the storage keeps versions (listing.cpp).
  std::tuple<std::vector<backupEntry>, bool, Error> listBackup(const Context& ctx, const std::string& prefix,
                                                               std::int64_t at);

  // Checks for a newer agent until stop ends; only in the service (update.cpp).
  void updateLoop(const Context& stop);
  // One check: nothing when no newer agent is offered; on success the process ends with status 3.
  Error selfUpdate(const Context& ctx);
  // Takes the offers and confirms a trial (install/self_update.hpp).
  SelfUpdater& updater() { return updater_; }

  // One JSON exchange with the management server (ServerLink::call).
  template <class Req = NoBody, class Resp = NoBody>
  Error call(const Context& ctx, const std::string& method, const std::string& path, const Req* req = nullptr,
             Resp* resp = nullptr) const {
    return link_.call(ctx, method, path, req, resp);
  }

 private:
  friend std::pair<std::unique_ptr<Agent>, Error> New(AgentOptions options);
  const AgentOptions options_;
  const std::unique_ptr<store> st_;
  HttpClient http_{kHttpTimeout, {netRoute().proxy, netRoute().noProxy, netRoute().serverCaFile}};
  Logger logf_;
  Signal wake_;
  JobTracker jobs_;
  ServerLink link_;
  EngineRunner engine_;
  SelfUpdater updater_;
  JobRunner runner_;
  // The parts of a poll answer kept in the state: volumes, settings and names (poll.cpp).
  void applyStored(const PollResp& resp, const Identity& sentAs);

  std::unique_ptr<UIServer> ui_;
  // Non-zero once ui_ is set; others may look while Run starts the window.
  std::atomic<int> uiPort_{0};
  std::vector<std::thread> loops_;
  // Last member: destroyed first, so its running tasks finish while the agent is whole.
  TaskGroup listDirTasks_{4, 64};
};

// Builds the agent: makes its data folder, opens the log there (cut when above 5 MiB), loads the state.
std::pair<std::unique_ptr<Agent>, Error> New(AgentOptions options);
// The same from the environment as the process started, with the real waits and ports.
std::pair<std::unique_ptr<Agent>, Error> New();

}  // namespace stv
