/*
 * Turns job events into changes of the stored state, each made inside a store update so that its
 * fields change together. Problems gathered during a job wait in memory under the job's id until
 * its final report becomes a history entry. They must therefore be handed over before that report
 * is recorded.
 */
#include "agent/transfer/job_records.hpp"

#include <ctime>

namespace stv {

void jobProblems::add(const std::string& path, std::string_view reason) {
  // Counted before the bounds are checked, so the total stays right when the entry itself is not
  // kept.
  count++;
  const std::size_t size = path.size() + reason.size();
  if (kept.size() >= kMaxJobProblems || bytes + size > kMaxJobProblemBytes) return;
  bytes += size;
  kept.push_back({path, std::string(reason)});
}

void JobRecords::keepProblems(const std::string& jobID, jobProblems problems) {
  MutexLock lk(problemsMu_);
  problems_[jobID] = std::move(problems);
}

// Moves the problems out and erases them, so a second call for the same id gives an entry without
// any.
LocalJob JobRecords::localJob(const JobReport& r) {
  LocalJob j{r.Type, r.Status, r.StartedAt, r.FinishedAt, r.Bytes, r.Files, r.Message, r.ID, {}, 0};
  MutexLock lk(problemsMu_);
  if (auto it = problems_.find(r.ID); it != problems_.end()) {
    j.Problems = std::move(it->second.kept);
    j.ProblemCount = it->second.count;
    problems_.erase(it);
  }
  return j;
}

void JobRecords::markInProgress(std::uint64_t decision, const std::string& kind, const JobReport* final) {
  std::optional<LocalJob> entry;
  // Built before the update, so problemsMu_ is never taken while the store's lock is held.
  if (final) entry = localJob(*final);
  st_.update([&](State& s) {
    // The history entry goes in even when the mark is outdated: if decision 7 was written before
    // 6, the late 6 still adds its report but leaves the mark of 7.
    if (entry) addToHistory(s, std::move(*entry));
    if (decision <= inProgressWritten_) return;
    inProgressWritten_ = decision;
    s.InProgress = kind;
  });
}

void JobRecords::addHistory(const JobReport& r) {
  LocalJob entry = localJob(r);
  st_.update([&](State& s) { addToHistory(s, std::move(entry)); });
}

void JobRecords::recoverInterrupted(Logger& log) {
  std::string kind = st_.get().InProgress;
  if (kind.empty()) return;
  log.logf("the last {} was cut off (shutdown, crash or power loss)", kind);
  std::int64_t now = std::time(nullptr);
  st_.update([&](State& s) {
    // Raises only a zero count; failures already counted before the cut-off stay as they are.
    if (kind == "backup" && s.FailCount == 0) s.FailCount = 1;
    std::string message =
        kind == "restore"
            ? "Stopped because the computer or Stavenor Backup shut down. Start the restore again; files already "
              "restored are skipped."
            : "Stopped because the computer or Stavenor Backup shut down. The backup continues automatically; files "
              "already uploaded are not sent again.";
    addToHistory(s, LocalJob{kind, "failed", s.LastRun, now, 0, 0, message});
    s.InProgress.clear();
  });
}

void JobRecords::backupStarted(std::int64_t at) {
  st_.update([&](State& s) { s.LastRun = at; });
}

void JobRecords::backupFailed() {
  st_.update([](State& s) { s.FailCount++; });
  if (notices_) notices_->backupEnded(false);
}

void JobRecords::backupSucceeded(std::int64_t finishedAt) {
  st_.update([&](State& s) {
    s.LastSuccess = finishedAt;
    s.FailCount = 0;
  });
  if (notices_) notices_->backupEnded(true);
}

void JobRecords::storedCounted(const std::string& area, std::int64_t bytes, std::int64_t at) {
  st_.update([&](State& s) { s.Stored = StoredCount{area, bytes, at}; });
}

std::optional<std::int64_t> JobRecords::storedAdded(const std::string& area, std::int64_t bytes, std::int64_t now) {
  // A clock set back makes a count from the future, which is not trusted either.
  auto fresh = [&](const StoredCount& c) { return c.CountedAt <= now && now - c.CountedAt < kVersionsCountEvery; };
  auto counted = [&](const StoredCount& c) { return c.Area == area && c.Bytes >= 0; };
  std::optional<std::int64_t> sum;
  bool add = false;
  st_.view([&](const State& s) {
    if (!counted(s.Stored)) return;
    add = bytes > 0;
    if (!add && fresh(s.Stored)) sum = s.Stored.Bytes;
  });
  if (!add) return sum;
  st_.update([&](State& s) {
    // Checked again because the count may have been replaced between the view and this update.
    if (!counted(s.Stored)) return;
    s.Stored.Bytes += bytes;
    // An old count still grows but gives no sum: counted at 1000, it is fresh at 87399 and no
    // longer at 87400.
    if (fresh(s.Stored)) sum = s.Stored.Bytes;
  });
  return sum;
}

}  // namespace stv
