// The start and end of a running job, with its records in the state file and the history, and the
// record of a job the last process left cut off.
#include <atomic>
#include <ctime>

#include "agent/jobs/jobs.hpp"
#include "agent/transfer/job_runner.hpp"

namespace stv {

namespace {

LocalJob localJob(const JobReport& r) { return {r.Type, r.Status, r.StartedAt, r.FinishedAt, r.Bytes, r.Files, r.Message}; }

}  // namespace

// The mark is decided under the tracker's lock but written after it is released, so that nobody
// waits on the disk for it. Writes may then arrive out of order: the store keeps only the latest
// decision.
void JobRunner::writeInProgress(std::uint64_t decision, const std::string& type, const JobReport* final) {
  st_.update([&](State& s) {
    if (final) addToHistory(s, localJob(*final));
    if (decision <= inProgressWritten_) return;
    inProgressWritten_ = decision;
    s.InProgress = type;
  });
}

std::pair<Context, JobRunner::finishFn> JobRunner::begin(const Context& stop, const JobReport& r) {
  Progress p;
  p.JobID = r.ID;
  p.Type = r.Type;
  p.StartedAt = r.StartedAt;
  auto started = jobs_.start(stop, p);
  Context job = started.first;
  writeInProgress(started.second.number, r.Type);
  link_.report(r);
  wake_.kick();

  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto finish = [this, job, finished, id = r.ID](const JobReport* final) {
    job.cancel();
    if (finished->exchange(true)) return;
    auto ended = jobs_.end(id);
    writeInProgress(ended.number, ended.stillRunning, final);
  };
  return {job, finish};
}

void JobRunner::addHistory(const JobReport& r) {
  st_.update([&](State& s) { addToHistory(s, localJob(r)); });
}

void JobRunner::recoverInterrupted() {
  std::string kind = st_.get().InProgress;
  if (kind.empty()) return;
  log_.logf("the last {} was cut off (shutdown, crash or power loss)", kind);
  std::int64_t now = std::time(nullptr);
  st_.update([&](State& s) {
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

}  // namespace stv
