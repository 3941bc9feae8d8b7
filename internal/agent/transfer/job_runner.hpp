#pragma once
// The jobs that move files: backups, the upload of files that were open, restores; the single worker
// that runs the queued ones, their records in the state file and the storage credentials they use.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/core/state.hpp"
#include "agent/core/timing.hpp"
#include "agent/engine/engine_runner.hpp"
#include "agent/engine/listing.hpp"
#include "agent/jobs/job_tracker.hpp"
#include "agent/jobs/jobs.hpp"
#include "agent/server/server_link.hpp"
#include "agent/transfer/job_records.hpp"
#include "agent/transfer/pending_files.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/queue.hpp"
#include "base/service_thread.hpp"
#include "shared/types.hpp"

namespace stv {

class JobRunner {
 public:
  // Asks the poll loop for storage credentials and waits for its answer; gives the request's error.
  using Refresh = std::function<Error(const Context&)>;

  // All but refresh are the agent's and outlive the runner.
  JobRunner(const std::string& dataDir, store& st, Logger& log, Signal& wake, const Timing& timing, JobTracker& jobs,
            EngineRunner& engine, ServerLink& link, Refresh refresh)
      : dataDir_(dataDir),
        st_(st),
        log_(log),
        wake_(wake),
        timing_(timing),
        jobs_(jobs),
        engine_(engine),
        link_(link),
        refresh_(std::move(refresh)),
        records_(st),
        pending_(st) {}
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // The job worker and the open-file loop, each on a thread of its own, until stop ends or
  // stop() (worker.cpp).
  void start(const Context& stop);
  void stop();
  // Takes the queued jobs one at a time until stop ends.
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
  void runRestore(const Context& stop, Trigger trigger, const std::string& commandID,
                  std::shared_ptr<const RestoreParams> params);

  // Marks the job as running and reports it; gives the job context and its finish function, which
  // puts the final report it is given into the history as the job's mark is cleared (job_start.cpp).
  using finishFn = std::function<void(const JobReport* final)>;
  std::pair<Context, finishFn> begin(const Context& stop, const JobReport& report);
  // The jobs' records in the state file (job_records.hpp).
  JobRecords& records() { return records_; }

  // One page of the backup's rows one level below ask.prefix (a backup key ending in "/") as at the
  // moment ask.at (0 for the latest), as EngineRunner::listPage gives it; and whether the storage
  // keeps versions (backup_listing.cpp).
  std::tuple<ListingPage, bool, Error> listBackup(const Context& ctx, const ListingAsk& ask);
  // The backup's folders and files below ask.prefix as at ask.at whose name holds ask.text, as
  // EngineRunner::search finds them; and whether the storage keeps versions (backup_search.cpp).
  std::tuple<SearchResult, bool, Error> searchBackup(const Context& ctx, const SearchAsk& ask);
  // The versions of the file key (a backup key), as EngineRunner::fileVersions reads them; and whether
  // the storage keeps versions, without which there are none to read (backup_versions.cpp).
  std::tuple<FileVersions, bool, Error> fileVersions(const Context& ctx, const std::string& key);

  // Storage credentials good for writing or for reading, refreshed by a poll when needed
  // (storage_creds.cpp).
  std::pair<Storage, Error> freshCreds(const Context& ctx);
  std::pair<Storage, Error> readCreds(const Context& ctx);

 private:
  struct backupRun;
  void failBackup(JobReport& r, const std::string& text);
  void syncFolder(const Context& job, Storage& s, const std::string& folder, backupRun& run);
  void judge(const engineResult& res, const std::string& src, const std::string& key, backupRun& run);
  // The refresh poll, its failure as the server's answer or as no connection.
  Error refreshCreds(const Context& ctx);
  // Now by the server's clock, as far as its answers told.
  std::int64_t serverNow(const Context& ctx) const;

  const std::string& dataDir_;
  const store& st_;  // read here; written only through records_ and pending_
  Logger& log_;
  Signal& wake_;
  const Timing& timing_;
  JobTracker& jobs_;
  EngineRunner& engine_;
  ServerLink& link_;
  const Refresh refresh_;
  JobRecords records_;
  PendingFiles pending_;
  ServiceThread worker_;
  ServiceThread pendingLoop_;
};

}  // namespace stv
