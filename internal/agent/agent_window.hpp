#pragma once
// The window's intents carried out by the agent's parts.
#include "agent/agent_parts.hpp"
#include "agent/window/window_backend.hpp"

namespace stv {

class AgentWindow final : public WindowBackend {
 public:
  explicit AgentWindow(AgentParts& parts) : p_(parts) {}

  const std::string& dataDir() const override { return p_.dir(); }
  const Logger& log() const override { return p_.log(); }
  WindowSnapshot snapshot() const override;

  Error connect(const std::string& code) override { return p_.poll().connect(code); }
  Clock::duration connectNamePause() const override { return p_.timing().connectNamePause; }
  Error saveSettings(const Context& ctx, const BackupConfig& posted) override;

  Error startBackup() override;
  void cancel() override { p_.jobs().cancelAll(); }

  bool localRestoreAllowed() const override { return p_.storedSettings().config().AllowLocalRestore; }
  bool busy() const override { return p_.jobs().busy(); }
  std::tuple<std::vector<backupEntry>, bool, Error> listBackup(const Context& ctx, const std::string& prefix,
                                                               std::int64_t at) override {
    return p_.runner().listBackup(ctx, prefix, at);
  }
  void restore(RestoreParams params) override;

  std::string clean(std::string_view text) const override { return p_.engine().clean(text); }

 private:
  AgentParts& p_;
};

}  // namespace stv
