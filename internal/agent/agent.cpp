#include "agent/agent.hpp"

#include "agent/agent_window.hpp"
#include "agent/core/version.hpp"
#include "base/durable_file.hpp"
#include "base/files.hpp"

namespace stv {

std::pair<std::unique_ptr<Agent>, Error> New() { return New(AgentOptions{readSettings(), Timing{}, UIOptions{}}); }

std::pair<std::unique_ptr<Agent>, Error> New(AgentOptions options) {
  if (auto err = makeDirs(options.settings.dataDir, 0755)) return {nullptr, err};
  auto a = std::make_unique<Agent>(std::move(options));
  AgentParts& p = a->parts_;
  if (auto err = p.log().open(joinPath(p.dir(), "agent.log"), kLogCutBytes)) return {nullptr, err};
  // The one agent of the data folder is starting: a temporary file beside its state is from a writer
  // that was cut off. Loading alone must not remove one: a reader would take the file that a running
  // agent is about to rename into place, and its state would stay unwritten.
  removeLeftoverTemps(p.state().path());
  return {std::move(a), Error{}};
}

Agent::~Agent() {
  ui_.reset();
  stopLoops();
}

void Agent::stopLoops() {
  // A job waiting for credentials ends with its context before the poll loop that would bring them.
  parts_.runner().stop();
  parts_.schedule().stop();
  parts_.update().stop();
  parts_.poll().stop();
}

Error Agent::Run(const Context& stop) {
  Logger& log = parts_.log();
  log.logf("Stavenor Backup {} starting ({}/{}), server {}", kAgentVersion, kOSName, kArchName,
           parts_.settings().server);
  if (netRoute().autoConfigOnly) {
    log.logf("the system's proxy is set by an auto-configuration file, which is not supported: connecting directly");
  } else if (!netRoute().proxy.empty()) {
    log.logf("connecting through the system's proxy {}", netRoute().proxy);
  }
  if (auto err = startUI()) log.logf("window unavailable: {}", err.message());
  // Before any loop, so that no new job can begin before the old one is recorded.
  parts_.runner().records().recoverInterrupted(log);
  parts_.poll().start(stop);
  parts_.runner().start(stop);
  parts_.schedule().start(stop);
  parts_.update().start(stop);
  stop.wait();
  parts_.jobs().cancelAll();
  return {};
}

Error Agent::startUI() {
  auto ui = std::make_unique<UIServer>(std::make_unique<AgentWindow>(parts_));
  if (auto err = ui->start(parts_.options().ui)) return err;
  const int port = ui->port();
  ui_ = std::move(ui);
  uiPort_.store(port, std::memory_order_release);
  return {};
}

int Agent::uiPort() const { return uiPort_.load(std::memory_order_acquire); }

std::string Agent::uiToken() const { return uiPort() ? ui_->token() : ""; }

std::string Agent::uiBase() const { return uiPort() ? ui_->base() : ""; }

std::string Agent::uiSession() const { return uiPort() ? ui_->session() : ""; }

}  // namespace stv
