// The start and end of a running job, with its records in the state file and the history.
#include <atomic>

#include "agent/agent.hpp"
#include "agent/jobs/jobs.hpp"

namespace stv {

namespace {

LocalJob localJob(const JobReport& r) { return {r.Type, r.Status, r.StartedAt, r.FinishedAt, r.Bytes, r.Files, r.Message}; }

}  // namespace

// The mark is decided under the tracker's lock but written after it is released, so that nobody
// waits on the disk for it. Writes may then arrive out of order: the store keeps only the latest
// decision.
void Agent::writeInProgress(std::uint64_t decision, const std::string& type, const JobReport* final) {
  st_->update([&](State& s) {
    if (final) addToHistory(s, localJob(*final));
    if (decision <= inProgressWritten_) return;
    inProgressWritten_ = decision;
    s.InProgress = type;
  });
}

std::pair<Context, Agent::finishFn> Agent::begin(const Context& stop, const JobReport& r) {
  Progress p;
  p.JobID = r.ID;
  p.Type = r.Type;
  p.StartedAt = r.StartedAt;
  auto started = jobs_.start(stop, p);
  Context job = started.first;
  writeInProgress(started.second.number, r.Type);
  report(r);
  kick();

  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto finish = [this, job, finished, id = r.ID](const JobReport* final) {
    job.cancel();
    if (finished->exchange(true)) return;
    auto ended = jobs_.end(id);
    writeInProgress(ended.number, ended.stillRunning, final);
  };
  return {job, finish};
}

void Agent::addHistory(const JobReport& r) {
  st_->update([&](State& s) { addToHistory(s, localJob(r)); });
}

}  // namespace stv
