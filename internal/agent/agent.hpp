#pragma once
// The one agent object of the process: its data directory, server, state, log and loops.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/core/settings.hpp"
#include "agent/core/state.hpp"
#include "agent/core/timing.hpp"
#include "agent/core/version.hpp"
#include "agent/engine/engine_log.hpp"
#include "agent/jobs/job_tracker.hpp"
#include "agent/jobs/jobs.hpp"
#include "agent/engine/listing.hpp"
#include "agent/window/ui_server.hpp"
#include "agent/update.hpp"
#include "base/context.hpp"
#include "base/durable_file.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/queue.hpp"
#include "base/tasks.hpp"
#include "shared/types.hpp"

namespace stv {

// An engine program counts as present above this size; a download needs at least this much.
inline constexpr std::int64_t kEngineMinBytes = 10485760;

// Who the agent is to the server; an answer is applied only for the identity it was asked with.
struct Identity {
  std::string ComputerID;
  std::string Secret;
  bool operator==(const Identity&) const = default;
};
inline Identity identityOf(const State& s) { return {s.ComputerID, s.Secret}; }

// Marks "no request record" or "no response record" for call.
struct NoBody {};

class Agent {
 public:
  // Set once by New: the environment as the process started, and the data folder and server it names.
  Settings settings;
  std::string dir;
  std::string server;
  std::unique_ptr<store> st;
  HttpClient http{kHttpTimeout};
  Logger logf;

  Timing timing;
  // Where the window server listens; tests move it off the real ports.
  UIOptions uiOptions;

  // Guards the server session: the fields below it, up to revoked.
  mutable std::mutex mu;
  bool online = false;
  std::string lastError;
  std::string blocked;
  std::string blockedText;
  std::shared_ptr<const Storage> creds;  // replaced or dropped whole, never changed
  bool revoked = false;

  Signal wake;

  // Serialises finding and downloading the engine program.
  std::mutex engineMu;
  // The storage texts that clean replaces, as recorded by hideStorage, oldest first.
  mutable std::mutex hiddenMu;
  std::vector<std::string> hidden;
  // How long an interrupted engine may take to stop before it is killed.
  std::chrono::milliseconds engineGrace{std::chrono::seconds(20)};

  Agent() = default;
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

  bool enrolled() const;
  Identity identity() const;
  void kick() { wake.kick(); }
  bool localRestoreAllowed() const;

  // The engine program to run: STV_ENGINE, or the copy in the data directory, downloaded from the
  // server when missing or too small. Errors are sentences for the user.
  std::pair<std::string, Error> enginePath(const Context& ctx);
  std::string engineProgram() const;
  std::string engineConfPath() const;

  // Runs the engine once with the fixed log arguments, then args (the command first), reading its
  // log; progress is called on this thread. An error only when the engine is missing or cannot
  // start: a run that fails is a result. umask, when given, is the engine's file creation mask.
  std::pair<engineResult, Error> engine(const Context& ctx, const Storage& s, const std::vector<std::string>& args,
                                        const ProgressFn& progress = {}, std::optional<mode_t> umask = std::nullopt);

  // Adds the endpoint and bucket of s to what clean hides; nullptr changes nothing.
  void hideStorage(const Storage* s);
  // text without the hidden storage texts and the names of the storage vendor and the engine.
  std::string clean(std::string_view text) const;

  // Whether the storage area of s answers (an area not made yet counts). Never an error.
  bool reachable(const Context& ctx, const Storage& s);
  // Bytes stored in the area of s, older versions included when it keeps them; -1 when unknown.
  std::int64_t storedSize(const Context& ctx, const Storage& s);
  // The waiting and running jobs (job_tracker.hpp); the forwards below keep the jobs' own words.
  JobTracker& jobs() { return jobs_; }
  const JobTracker& jobs() const { return jobs_; }
  bool enqueue(const std::string& typ, const std::string& trigger, const std::string& commandID,
               std::shared_ptr<const RestoreParams> restore) {
    return jobs_.enqueue({typ, trigger, commandID, std::move(restore)});
  }
  std::optional<jobReq> nextJob(const Context& stop) { return jobs_.next(stop); }
  bool busy() const { return jobs_.busy(); }
  // Marks the job as running and reports it; gives the job context and its finish function. Given
  // the final report, the finish function puts the job into the history in the same state write that
  // ends InProgress, so that a process cut off in between neither loses the job nor records it twice.
  using finishFn = std::function<void(const JobReport* final)>;
  std::pair<Context, finishFn> begin(const Context& stop, const JobReport& report);
  void setProgress(std::int64_t bytes, std::int64_t totalBytes, std::int64_t files, const std::string& current,
                   double speed) {
    jobs_.setProgress(bytes, totalBytes, files, current, speed);
  }
  void addHistory(const JobReport& report);
  // Takes the queued jobs one at a time until stop ends (worker.cpp).
  void worker(const Context& stop);

  // One backup job from start to report (backup.cpp).
  void runBackup(const Context& stop, const jobReq& req);
  // Writes excludes.txt for c (failures ignored) and gives its path.
  std::string writeExcludes(const BackupConfig& c);

  // Uploads the files that were open during a backup once they can be read (pending.cpp).
  void pendingLoop(const Context& stop);
  // One look at the queue: drops the gone and the too old, uploads up to 200 readable files.
  void pendingPass(const Context& stop);
  // Uploads ready as one job; adds the keys of the uploaded files to drop.
  void uploadPending(const Context& ctx, const std::vector<PendingFile>& ready, std::set<std::string>& drop);

  // Copies the chosen items back from storage; every outcome is reported (restore.cpp).
  void runRestore(const Context& stop, const std::string& trigger, const std::string& commandID,
                  std::shared_ptr<const RestoreParams> params);

  // Asks for scheduled backups until stop ends; records a job the last process left unfinished
  // (schedule.cpp).
  void scheduleLoop(const Context& stop);
  void recoverInterrupted();

  // The agent's self-description, sent with enrolment and every poll (agent_state.cpp).
  AgentState agentState() const;
  // Adopts the server's folder-to-volume pairs for folders without one, on mounted volumes.
  void learnVolumes(const std::map<std::string, std::string>& folderVolumes);

  // Connects the computer with a connection code; the error is a sentence for the user (enroll.cpp).
  Error Connect(const std::string& code);

  // Polls the server until stop ends (poll.cpp).
  void pollLoop(const Context& stop);
  // One poll and the applying of its answer; gives the request's error.
  Error pollOnce(const Context& ctx, bool wait, bool needCreds);
  // Carries out one server command; malformed ones are ignored (commands.cpp).
  void handleCommand(const std::string& id, const std::string& type, const json::Value& params);

  // Storage credentials good for writing or for reading, refreshed by a poll when needed (creds.cpp).
  std::pair<Storage, Error> freshCreds(const Context& ctx);
  std::pair<Storage, Error> readCreds(const Context& ctx);

  // The backup's rows one level below prefix (a backup key ending in "/") as at the moment at (0 for
  // the latest), sorted, at most 5,000; and whether the storage keeps versions (listing.cpp).
  std::tuple<std::vector<backupEntry>, bool, Error> listBackup(const Context& ctx, const std::string& prefix,
                                                               std::int64_t at);

  // Checks for a newer agent until stop ends; only in the service (update.cpp).
  void updateLoop(const Context& stop);
  // One check: nothing when no newer agent is offered; on success the process ends with status 3.
  Error selfUpdate(const Context& ctx);
  Updater updater;

  // Posts a job report; a final one is retried. Blocks until delivered or given up (report.cpp).
  void report(const JobReport& r) const;

  // One JSON exchange with the management server. Refusals come back as Error::http with the
  // server's sentence; anything else (no answer, unreadable answer) as a plain failure.
  template <class Req = NoBody, class Resp = NoBody>
  Error call(const Context& ctx, const std::string& method, const std::string& path, const Req* req = nullptr,
             Resp* resp = nullptr) const {
    std::optional<std::string> body;
    if constexpr (!std::is_same_v<Req, NoBody>) {
      if (req) body = json::encode(*req);
    }
    std::string answer;
    if (auto err = exchange(ctx, method, path, body, answer)) return err;
    if constexpr (!std::is_same_v<Resp, NoBody>) {
      if (resp) return json::decode(answer, *resp);
    }
    return {};
  }

 private:
  JobTracker jobs_;
  struct backupRun;
  void failBackup(JobReport& r, const std::string& text);
  void syncFolder(const Context& job, Storage& s, const std::string& folder, backupRun& run);
  void judge(const engineResult& res, const std::string& src, const std::string& key, backupRun& run);
  // Adds the open files to the queue; gives how many distinct ones the run found.
  std::int64_t mergePending(const std::vector<PendingFile>& found);
  std::uint64_t inProgressWritten_ = 0;  // under the store's lock
  void writeInProgress(std::uint64_t decision, const std::string& type, const JobReport* final = nullptr);
  void applyRefusal(const Error& err, const Identity& sentAs);
  void applyAnswer(const PollResp& resp, const Identity& sentAs);
  Error downloadUpdate(const Context& ctx, const UpdateInfo& info, DurableFile& dest) const;
  // After the first successful poll: an agent on trial becomes the installed one (poll thread).
  void confirmTrialOnce();
  bool trialChecked_ = false;  // poll thread only
  Error exchange(const Context& ctx, const std::string& method, const std::string& path,
                 const std::optional<std::string>& body, std::string& answer) const;

  std::unique_ptr<UIServer> ui_;
  // Non-zero once ui_ is set; others may look while Run starts the window.
  std::atomic<int> uiPort_{0};
  std::vector<std::thread> loops_;
  // Last member: destroyed first, so its running tasks finish while the agent is whole.
  TaskGroup listDirTasks_{4, 64};
};

// Builds the agent from the environment: data directory, log (cut when above 5 MiB), server
// address, state.
std::pair<std::unique_ptr<Agent>, Error> New();

}  // namespace stv
