/*
 * Takes a job request from enqueue through next to start and end, with the bookkeeping under one
 * mutex. running_ is in start order, and its last entry is the job shown to others. Each start and
 * end gets a rising number, so a caller that records the change after the lock is released can
 * drop an outdated one.
 */
#include "agent/jobs/job_tracker.hpp"

#include <algorithm>

namespace stv {

bool JobTracker::enqueue(jobReq req) {
  const JobKind typ = req.typ;
  {
    MutexLock lk(mu_);
    if (typ == JobKind::Backup && queued_.count(JobKind::Backup)) return false;
    // Marked before the push: next could otherwise take the request first, and the mark set
    // afterwards would block later backups.
    queued_.insert(typ);
  }
  if (queue_.tryPush(std::move(req))) return true;
  MutexLock lk(mu_);
  queued_.erase(typ);
  return false;
}

std::optional<jobReq> JobTracker::next(const Context& stop) {
  // Popped without the lock, so waiting here holds up no other method.
  auto req = queue_.pop(stop);
  if (req) {
    MutexLock lk(mu_);
    queued_.erase(req->typ);
  }
  return req;
}

std::pair<Context, JobTracker::Change> JobTracker::start(const Context& stop, const Progress& job) {
  Context ctx = stop.child();
  MutexLock lk(mu_);
  // setProgress finds its job by this thread id, so start must be called on the thread that
  // reports the progress.
  running_.push_back({job, ctx, std::this_thread::get_id()});
  return {ctx, {++changes_, job.Type}};
}

// A finish removes only its own entry, so a job and an open-file pass beside it cannot clear what
// belongs to the other.
JobTracker::Change JobTracker::end(const std::string& jobID) {
  MutexLock lk(mu_);
  std::erase_if(running_, [&](const runningJob& j) { return j.progress.JobID == jobID; });
  // If A starts (1), B starts (2) and B ends, the result is 3 with A's type; once A ends too, 4
  // with "".
  return {++changes_, running_.empty() ? "" : running_.back().progress.Type};
}

bool JobTracker::busy() const {
  MutexLock lk(mu_);
  return !running_.empty();
}

std::optional<Progress> JobTracker::progress() const {
  MutexLock lk(mu_);
  if (running_.empty()) return std::nullopt;
  return running_.back().progress;
}

void JobTracker::setProgress(std::int64_t bytes, std::int64_t totalBytes, std::int64_t files,
                             const std::string& current, double speed, std::int64_t totalFiles) {
  MutexLock lk(mu_);
  auto me = std::find_if(running_.begin(), running_.end(),
                         [](const runningJob& j) { return j.owner == std::this_thread::get_id(); });
  if (me == running_.end()) return;
  Progress& p = me->progress;
  p.Bytes = bytes;
  p.TotalBytes = totalBytes;
  p.Files = files;
  p.TotalFiles = totalFiles;
  p.Speed = speed;
  p.Current = current;
}

void JobTracker::cancelAll() const {
  std::vector<Context> all;
  {
    MutexLock lk(mu_);
    for (const auto& r : running_) all.push_back(r.ctx);
  }
  // Outside the lock: what waits on a job's end may run here.
  for (const auto& c : all) c.cancel();
}

JobTracker::View JobTracker::view() const {
  MutexLock lk(mu_);
  View v;
  if (!running_.empty()) v.progress = running_.back().progress;
  v.notes = notes_;
  return v;
}

void JobTracker::setNotes(std::vector<std::string> notes) {
  MutexLock lk(mu_);
  notes_ = std::move(notes);
}

}  // namespace stv
