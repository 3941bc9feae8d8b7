// The single job worker: queued backups and restores run one at a time in its task.
#include "agent/transfer/job_runner.hpp"

namespace stv {

void JobRunner::start(const Context& stop) {
  worker_.start("stv-jobs", stop, [this](const Context& s) { worker(s); });
  pendingLoop_.start("stv-open-files", stop, [this](const Context& s) { pendingLoop(s); });
}

void JobRunner::stop() {
  worker_.stop();
  pendingLoop_.stop();
}

void JobRunner::worker(const Context& stop) {
  while (auto req = jobs_.next(stop)) {
    // A computer disconnected since the request was made has nothing to report it to.
    if (!link_.enrolled()) continue;
    switch (req->typ) {
      case JobKind::Backup:
        runBackup(stop, *req);
        break;
      case JobKind::Restore:
        runRestore(stop, req->trigger, req->commandID, req->restore);
        break;
    }
  }
}

}  // namespace stv
