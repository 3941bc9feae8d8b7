#pragma once
// What the state file keeps of the jobs, and its only writer: the mark of a job in progress, the
// history, and the backups' times and failures that the schedule reads.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/state.hpp"
#include "agent/transfer/trouble_notices.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "shared/types.hpp"

namespace stv {

// Storage that keeps versions is counted with them at most once in this many seconds.
inline constexpr std::int64_t kVersionsCountEvery = 86400;

// The files a job could not copy, gathered while it runs: the first within the bounds of a history
// entry, and how many in all.
struct jobProblems {
  std::vector<JobProblem> kept;
  std::int64_t count = 0;
  std::size_t bytes = 0;
  void add(const std::string& path, std::string_view reason);
};

class JobRecords {
 public:
  explicit JobRecords(store& st) : st_(st) {}
  JobRecords(const JobRecords&) = delete;
  JobRecords& operator=(const JobRecords&) = delete;

  // Marks the running job's kind (empty: none) as decided by the tracker's change number, and puts a
  // final report into the history in the same write, so that a process cut off in between neither
  // loses the job nor records it twice. The mark is decided under the tracker's lock but written
  // after it is released, so that nobody waits on the disk for it: writes may arrive out of order,
  // and only the latest decision is kept.
  void markInProgress(std::uint64_t decision, const std::string& kind, const JobReport* final = nullptr);
  void addHistory(const JobReport& report);
  // Keeps a job's problems for its history entry, made from its final report (by id).
  void keepProblems(const std::string& jobID, jobProblems problems) STV_EXCLUDES(problemsMu_);
  // Records a job the last process left unfinished; before any job can begin.
  void recoverInterrupted(Logger& log);
  // Tells notices of every backup's end; set before any job can begin.
  void tellEndsTo(TroubleNotices* notices) { notices_ = notices; }

  void backupStarted(std::int64_t at);
  void backupFailed();
  void backupSucceeded(std::int64_t finishedAt);

  // The stored size of an area with its kept versions. counted replaces what was kept of any area;
  // added adds a backup's uploads to the area's count, if there is one, and gives the sum when the
  // count is less than kVersionsCountEvery seconds old at now (nullopt: count again).
  void storedCounted(const std::string& area, std::int64_t bytes, std::int64_t at);
  std::optional<std::int64_t> storedAdded(const std::string& area, std::int64_t bytes, std::int64_t now);

 private:
  store& st_;
  std::uint64_t inProgressWritten_ = 0;  // under the store's lock
  LocalJob localJob(const JobReport& r) STV_EXCLUDES(problemsMu_);
  Mutex problemsMu_;
  std::map<std::string, jobProblems> problems_ STV_GUARDED_BY(problemsMu_);
  TroubleNotices* notices_ = nullptr;
};

}  // namespace stv
