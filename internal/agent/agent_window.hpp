/*
 * Passes the window's requests on to the agent's parts and keeps nothing itself but a reference to
 * them. Starting and cancelling go through the job tracker, while listings and searches go to the
 * runner. Settings are sent to the server first and stored only once it has accepted them.
 */
#pragma once
// The window's intents carried out by the agent's parts.
#include "agent/agent_parts.hpp"
#include "agent/window/window_backend.hpp"

namespace stv {

class AgentWindow final : public WindowBackend {
 public:
  // parts must outlive this object, as even the destructor calls into it.
  explicit AgentWindow(AgentParts& parts) : p_(parts) {}
  // The window goes first when the agent stops: a listing kept for its later pages goes with it.
  ~AgentWindow() override { p_.engine().stopListings(); }
  AgentWindow(const AgentWindow&) = delete;
  AgentWindow& operator=(const AgentWindow&) = delete;

  const std::string& dataDir() const override { return p_.dir(); }
  const Logger& log() const override { return p_.log(); }
  WindowSnapshot snapshot() const override;

  Error connect(const std::string& code) override { return p_.poll().connect(code); }
  Clock::duration connectNamePause() const override { return p_.timing().connectNamePause; }
  Error saveSettings(const Context& ctx, const BackupConfig& posted) override;

  // Refuses, with a sentence for the user, when the computer is not connected, no folder is
  // chosen, the session is blocked or a job is running.
  Error startBackup() override;
  void cancel() override { p_.jobs().cancelAll(); }

  // Read from the stored settings at each call, so a changed permission counts without a restart.
  bool localRestoreAllowed() const override { return p_.storedSettings().config().AllowLocalRestore; }
  bool busy() const override { return p_.jobs().busy(); }
  std::tuple<ListingPage, bool, Error> listBackup(const Context& ctx, const ListingAsk& ask) override {
    return p_.runner().listBackup(ctx, ask);
  }
  std::tuple<SearchResult, bool, Error> searchBackup(const Context& ctx, const SearchAsk& ask) override {
    return p_.runner().searchBackup(ctx, ask);
  }
  std::tuple<FileVersions, bool, Error> fileVersions(const Context& ctx, const std::string& key) override {
    return p_.runner().fileVersions(ctx, key);
  }
  void restore(RestoreParams params) override;

  std::string clean(std::string_view text) const override { return p_.engine().clean(text); }

 private:
  AgentParts& p_;
};

}  // namespace stv
