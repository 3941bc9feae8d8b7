// The single job worker: queued backups and restores run one at a time in its task.
#include "agent/agent.hpp"

namespace stv {

void Agent::worker(const Context& stop) {
  while (auto req = nextJob(stop)) {
    // A computer disconnected since the request was made has nothing to report it to.
    if (!enrolled()) continue;
    if (req->typ == "backup") {
      runBackup(stop, *req);
    } else {
      runRestore(stop, req->trigger, req->commandID, req->restore);
    }
  }
}

}  // namespace stv
