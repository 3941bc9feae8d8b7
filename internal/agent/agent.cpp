#include "agent/agent.hpp"

#include <unistd.h>

#include "base/durable_file.hpp"
#include "base/files.hpp"
#include "base/thread_name.hpp"

namespace stv {

Agent::Agent(AgentOptions options)
    : options_(std::move(options)),
      st_(loadStore(dir())),
      link_(server(), http_, *st_, logf_, timing(), jobs_),
      engine_(dir(), settings().engine, server(), logf_, timing()),
      updater_(dir(), server(), timing(), logf_),
      runner_(dir(), *st_, logf_, wake_, timing(), jobs_, engine_, link_,
              [this](const Context& ctx) { return pollOnce(ctx, false, true); }) {
  engine_.setNetwork({netRoute().proxy, netRoute().noProxy, netRoute().engineCaFile});
}

std::pair<std::unique_ptr<Agent>, Error> New() { return New(AgentOptions{readSettings(), Timing{}, UIOptions{}}); }

std::pair<std::unique_ptr<Agent>, Error> New(AgentOptions options) {
  if (auto err = makeDirs(options.settings.dataDir, 0755)) return {nullptr, err};
  auto a = std::make_unique<Agent>(std::move(options));
  if (auto err = a->logf_.open(joinPath(a->dir(), "agent.log"), kLogCutBytes)) return {nullptr, err};
  // The one agent of the data folder is starting: a temporary file beside its state is from a writer
  // that was cut off. Loading alone must not remove one: a reader would take the file that a running
  // agent is about to rename into place, and its state would stay unwritten.
  removeLeftoverTemps(a->st_->path());
  return {std::move(a), Error{}};
}

Agent::~Agent() {
  // Its handlers use the agent: they end first.
  ui_.reset();
  for (auto& t : loops_) t.join();
}

Error Agent::Run(const Context& stop) {
  logf_.logf("Stavenor Backup {} starting ({}/{}), server {}", kAgentVersion, kOSName, kArchName, server());
  if (netRoute().autoConfigOnly) {
    logf_.logf("the system's proxy is set by an auto-configuration file, which is not supported: connecting directly");
  } else if (!netRoute().proxy.empty()) {
    logf_.logf("connecting through the system's proxy {}", netRoute().proxy);
  }
  if (auto err = startUI()) logf_.logf("window unavailable: {}", err.message());
  // Before any loop, so that no new job can begin before the old one is recorded.
  runner_.recoverInterrupted();
  const auto startLoop = [&](const char* name, std::function<void()> loop) {
    loops_.emplace_back([name, loop = std::move(loop)] {
      nameThisThread(name);
      loop();
    });
  };
  startLoop("stv-jobs", [this, stop] { runner_.worker(stop); });
  startLoop("stv-poll", [this, stop] { pollLoop(stop); });
  startLoop("stv-schedule", [this, stop] { scheduleLoop(stop); });
  startLoop("stv-open-files", [this, stop] { runner_.pendingLoop(stop); });
  startLoop("stv-update", [this, stop] { updateLoop(stop); });
  stop.wait();
  jobs_.cancelAll();
  return {};
}

bool Agent::localRestoreAllowed() const { return st_->get().Config.AllowLocalRestore; }

}  // namespace stv
