// The window's view of the agent, and the agent's operations on the window it owns.
#include <memory>

#include "agent/agent.hpp"
#include "agent/window/ui_server.hpp"
#include "agent/window/window_backend.hpp"

namespace stv {

namespace {

// Gives the window server its limited access to the agent, and lets the agent start that server
// and read its details. agentWindow holds only a reference and passes calls on to the agent, its
// link or its engine. startUI builds the server around it, and uiPort_ then tells other threads
// whether ui_ may be used: 0 means no window, and the string accessors return empty text.
class agentWindow final : public WindowBackend {
 public:
  explicit agentWindow(Agent& a) : a_(a) {}

  const std::string& dataDir() const override { return a_.dir(); }
  const Logger& log() const override { return a_.log(); }

  store& state() override { return a_.state(); }
  // Read together under the session's lock; the window is never given the credentials.
  SessionView session() const override {
    Session s = a_.link().session();
    return {s.revoked, s.online, std::move(s.lastError), std::move(s.blocked), std::move(s.blockedText)};
  }
  JobTracker& jobs() override { return a_.jobs(); }

  std::chrono::seconds retryDelay() const override { return a_.settings().retryDelay; }
  Clock::duration connectNamePause() const override { return a_.timing().connectNamePause; }

  Error connect(const std::string& code) override { return a_.Connect(code); }
  Error sendConfig(const Context& ctx, const ConfigReq& up, ConfigResp& answer) override {
    return a_.call(ctx, "POST", "/api/agent/config", &up, &answer);
  }

  bool localRestoreAllowed() const override { return a_.localRestoreAllowed(); }
  std::tuple<std::vector<backupEntry>, bool, Error> listBackup(const Context& ctx, const std::string& prefix,
                                                               std::int64_t at) override {
    return a_.listBackup(ctx, prefix, at);
  }

  std::string clean(std::string_view text) const override { return a_.engine().clean(text); }

 private:
  // Not owned: the agent's destructor ends the window server before the members used here go away.
  Agent& a_;
};

}  // namespace

Error Agent::startUI() {
  auto ui = std::make_unique<UIServer>(std::make_unique<agentWindow>(*this));
  // On failure the local server is destroyed and the port stays 0.
  if (auto err = ui->start(options_.ui)) return err;
  // Read before the move, which leaves ui null.
  const int port = ui->port();
  ui_ = std::move(ui);
  // Stored after ui_ is set, with release: a thread that loads this port with acquire also sees
  // ui_.
  uiPort_.store(port, std::memory_order_release);
  return {};
}

int Agent::uiPort() const { return uiPort_.load(std::memory_order_acquire); }

std::string Agent::uiToken() const { return uiPort() ? ui_->token() : ""; }

std::string Agent::uiBase() const { return uiPort() ? ui_->base() : ""; }

std::string Agent::uiSession() const { return uiPort() ? ui_->session() : ""; }

}  // namespace stv
