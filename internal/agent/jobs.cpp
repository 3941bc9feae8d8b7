// The job queue with its duplicate rule, and the start and end of a running job.
#include "agent/jobs.hpp"

#include <atomic>

#include "agent/agent.hpp"
#include "base/random.hpp"

namespace stv {

std::string newJobID() { return randomHex(10); }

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

std::pair<Context, std::function<void()>> Agent::begin(const Context& stop, const JobReport& r) {
  Context job = stop.child();
  {
    std::lock_guard lk(mu);
    cancelJob = [job] { job.cancel(); };
    Progress p;
    p.JobID = r.ID;
    p.Type = r.Type;
    p.StartedAt = r.StartedAt;
    progress = p;
  }
  st->update([&](State& s) { s.InProgress = r.Type; });
  report(r);
  kick();

  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto finish = [this, job, finished] {
    job.cancel();
    {
      std::lock_guard lk(mu);
      cancelJob = nullptr;
      progress.reset();
    }
    if (!finished->exchange(true)) st->update([](State& s) { s.InProgress.clear(); });
  };
  return {job, finish};
}

void Agent::setProgress(std::int64_t bytes, std::int64_t totalBytes, std::int64_t files, const std::string& current,
                        double speed) {
  std::lock_guard lk(mu);
  if (!progress) return;
  progress->Bytes = bytes;
  progress->TotalBytes = totalBytes;
  progress->Files = files;
  progress->Speed = speed;
  progress->Current = current;
}

void Agent::addHistory(const JobReport& r) {
  LocalJob j{r.Type, r.Status, r.StartedAt, r.FinishedAt, r.Bytes, r.Files, r.Message};
  st->update([&](State& s) { addToHistory(s, std::move(j)); });
}

}  // namespace stv
