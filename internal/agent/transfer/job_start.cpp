// The start and end of a running job: the tracker's mark, the state file's and the server's.
#include <atomic>

#include "agent/transfer/job_runner.hpp"

namespace stv {

std::pair<Context, JobRunner::finishFn> JobRunner::begin(const Context& stop, const JobReport& r) {
  Progress p;
  p.JobID = r.ID;
  p.Type = r.Type;
  p.StartedAt = r.StartedAt;
  auto started = jobs_.start(stop, p);
  Context job = started.first;
  records_.markInProgress(started.second.number, r.Type);
  link_.report(r);
  wake_.kick();

  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto finish = [this, job, finished, id = r.ID](const JobReport* final) {
    job.cancel();
    if (finished->exchange(true)) return;
    auto ended = jobs_.end(id);
    records_.markInProgress(ended.number, ended.stillRunning, final);
  };
  return {job, finish};
}

}  // namespace stv
