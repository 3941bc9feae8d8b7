// The job queue with its duplicate rule, and the start and end of a running job.
#include "agent/jobs.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include "agent/agent.hpp"
#include "base/random.hpp"

namespace stv {

std::string newJobID() { return randomHex(10); }

namespace {

LocalJob localJob(const JobReport& r) { return {r.Type, r.Status, r.StartedAt, r.FinishedAt, r.Bytes, r.Files, r.Message}; }

}  // namespace

bool Agent::enqueue(const std::string& typ, const std::string& trigger, const std::string& commandID,
                    std::shared_ptr<const RestoreParams> restore) {
  {
    std::lock_guard lk(mu);
    // A waiting backup will run with the settings current when it starts, so one is enough.
    if (typ == "backup" && queued.count("backup")) return false;
    queued.insert(typ);
  }
  if (jobs.tryPush(jobReq{typ, trigger, commandID, std::move(restore)})) return true;
  std::lock_guard lk(mu);
  queued.erase(typ);
  return false;
}

std::optional<jobReq> Agent::nextJob(const Context& stop) {
  auto req = jobs.pop(stop);
  if (req) {
    std::lock_guard lk(mu);
    queued.erase(req->typ);
  }
  return req;
}

bool Agent::busy() const {
  std::lock_guard lk(mu);
  return progress.has_value();
}

// An open-file pass may run beside a job of the worker. Each keeps its own entry in running_;
// progress and cancelJob show the latest one still running, cancelJob stops them all, and a finish
// removes only its own entry, so neither can clear what belongs to the other.
void Agent::showRunning() {
  if (running_.empty()) {
    progress.reset();
    cancelJob = nullptr;
    return;
  }
  progress = running_.back().progress;
  std::vector<Context> all;
  for (const auto& r : running_) all.push_back(r.ctx);
  cancelJob = [all] {
    for (const auto& c : all) c.cancel();
  };
}

// The mark is decided under mu but written after it is released, so that nobody waits on the disk
// for mu. Writes may then arrive out of order: the store keeps only the latest decision.
void Agent::writeInProgress(std::uint64_t decision, const std::string& type, const JobReport* final) {
  st->update([&](State& s) {
    if (final) addToHistory(s, localJob(*final));
    if (decision <= inProgressWritten_) return;
    inProgressWritten_ = decision;
    s.InProgress = type;
  });
}

std::pair<Context, Agent::finishFn> Agent::begin(const Context& stop, const JobReport& r) {
  Context job = stop.child();
  std::uint64_t decision;
  {
    std::lock_guard lk(mu);
    Progress p;
    p.JobID = r.ID;
    p.Type = r.Type;
    p.StartedAt = r.StartedAt;
    running_.push_back({p, job, std::this_thread::get_id()});
    showRunning();
    decision = ++inProgressDecided_;
  }
  writeInProgress(decision, r.Type);
  report(r);
  kick();

  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto finish = [this, job, finished, id = r.ID](const JobReport* final) {
    job.cancel();
    if (finished->exchange(true)) return;
    std::uint64_t decision;
    std::string still;
    {
      std::lock_guard lk(mu);
      std::erase_if(running_, [&](const runningJob& j) { return j.progress.JobID == id; });
      showRunning();
      still = running_.empty() ? "" : running_.back().progress.Type;
      decision = ++inProgressDecided_;
    }
    writeInProgress(decision, still, final);
  };
  return {job, finish};
}

void Agent::setProgress(std::int64_t bytes, std::int64_t totalBytes, std::int64_t files, const std::string& current,
                        double speed) {
  std::lock_guard lk(mu);
  // Each run reports from its own task; the caller's thread says whose progress this is.
  auto me = std::find_if(running_.begin(), running_.end(),
                         [](const runningJob& j) { return j.owner == std::this_thread::get_id(); });
  if (me == running_.end()) return;
  Progress& p = me->progress;
  p.Bytes = bytes;
  p.TotalBytes = totalBytes;
  p.Files = files;
  p.Speed = speed;
  p.Current = current;
  if (&*me == &running_.back()) progress = p;
}

void Agent::addHistory(const JobReport& r) {
  st->update([&](State& s) { addToHistory(s, localJob(r)); });
}

}  // namespace stv
