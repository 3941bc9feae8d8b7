// The single job worker: queued backups and restores run one at a time in its task.
#include "agent/transfer/job_runner.hpp"

namespace stv {

void JobRunner::worker(const Context& stop) {
  while (auto req = jobs_.next(stop)) {
    // A computer disconnected since the request was made has nothing to report it to.
    if (!link_.enrolled()) continue;
    if (req->typ == "backup") {
      runBackup(stop, *req);
    } else if (req->typ == "restore") {
      runRestore(stop, req->trigger, req->commandID, req->restore);
    }
  }
}

}  // namespace stv
