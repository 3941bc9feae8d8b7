#include "agent/agent.hpp"

#include <unistd.h>

#include "base/durable_file.hpp"
#include "base/files.hpp"

namespace stv {

std::pair<std::unique_ptr<Agent>, Error> New() {
  auto a = std::make_unique<Agent>();
  a->settings = readSettings();
  a->dir = a->settings.dataDir;
  if (auto err = makeDirs(a->dir, 0755)) return {nullptr, err};
  if (auto err = a->logf.open(joinPath(a->dir, "agent.log"), kLogCutBytes)) return {nullptr, err};
  a->server = a->settings.server;
  a->st = loadStore(a->dir);
  a->makeEngine();
  // The one agent of the data folder is starting: a temporary file beside its state is from a writer
  // that was cut off. Loading alone must not remove one: a reader would take the file that a running
  // agent is about to rename into place, and its state would stay unwritten.
  removeLeftoverTemps(a->st->path());
  return {std::move(a), Error{}};
}

Agent::~Agent() {
  // Its handlers use the agent: they end first.
  ui_.reset();
  for (auto& t : loops_) t.join();
}

Error Agent::Run(const Context& stop) {
  logf.logf("Stavenor Backup {} starting ({}/{}), server {}", kAgentVersion, kOSName, kArchName, server);
  if (auto err = startUI()) logf.logf("window unavailable: {}", err.message());
  // Before any loop, so that no new job can begin before the old one is recorded.
  recoverInterrupted();
  loops_.emplace_back([this, stop] { worker(stop); });
  loops_.emplace_back([this, stop] { pollLoop(stop); });
  loops_.emplace_back([this, stop] { scheduleLoop(stop); });
  loops_.emplace_back([this, stop] { pendingLoop(stop); });
  loops_.emplace_back([this, stop] { updateLoop(stop); });
  stop.wait();
  jobs_.cancelAll();
  return {};
}

void Agent::makeEngine() { engine_ = std::make_unique<EngineRunner>(dir, settings.engine, server, logf, timing); }

bool Agent::localRestoreAllowed() const { return st->get().Config.AllowLocalRestore; }

}  // namespace stv
