#pragma once
// The jobs of this process: those waiting for the worker, those running with their progress, and the
// notes of the last backup, under a lock of their own.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/jobs/jobs.hpp"
#include "base/context.hpp"
#include "base/mutex.hpp"
#include "base/queue.hpp"
#include "shared/types.hpp"

namespace stv {

inline constexpr std::size_t kJobQueueCapacity = 16;

class JobTracker {
 public:
  // False when the queue is full, or for a backup when one already waits: it will run with the
  // settings current when it starts, so one is enough.
  bool enqueue(jobReq req);
  // Waits for the next request, then lets a new backup queue again; nothing once stop ends.
  std::optional<jobReq> next(const Context& stop);
  std::size_t waiting() const { return queue_.size(); }

  // Each change of the running jobs is numbered, so that their records, written outside the lock,
  // can drop one that arrives after a later one.
  struct Change {
    std::uint64_t number;
    std::string stillRunning;  // the kind of the latest job still running, or empty
  };
  // Marks a job running; its context is a child of stop, and the calling thread reports its progress.
  std::pair<Context, Change> start(const Context& stop, const Progress& job);
  Change end(const std::string& jobID);

  bool busy() const;
  // The latest job still running; a pass of open files may run beside a job of the worker.
  std::optional<Progress> progress() const;
  // Sets the progress of the running job of the calling thread.
  void setProgress(std::int64_t bytes, std::int64_t totalBytes, std::int64_t files, const std::string& current,
                   double speed, std::int64_t totalFiles = 0);
  // Stops every running job.
  void cancelAll() const;

  void setNotes(std::vector<std::string> notes);
  // The running job's progress and the notes, read together.
  struct View {
    std::optional<Progress> progress;
    std::vector<std::string> notes;
  };
  View view() const;

 private:
  struct runningJob {
    Progress progress;
    Context ctx;
    std::thread::id owner;
  };
  mutable Mutex mu_;
  std::set<JobKind> queued_ STV_GUARDED_BY(mu_);
  std::vector<runningJob> running_ STV_GUARDED_BY(mu_);  // oldest first
  std::uint64_t changes_ STV_GUARDED_BY(mu_) = 0;
  std::vector<std::string> notes_ STV_GUARDED_BY(mu_);
  Queue<jobReq> queue_{kJobQueueCapacity};
};

}  // namespace stv
