/*
 * Implements WindowBackend from two plain structs under one mutex: script() sets the answers, the
 * intents note what they were given, and asked() hands the notes to the test. The two do not
 * influence each other, so busy() answers as scripted even after startBackup() or cancel(), and a
 * test that needs a changed state must script it. The lock lets the window call from other threads
 * while the test scripts or reads.
 */
#pragma once
// A stand-in for the agent behind the window: answers as scripted and records the intents it
// was given, so that the window's handlers are tested without an agent.
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/window/window_backend.hpp"

namespace stv::test {

class FakeWindowBackend final : public WindowBackend {
 public:
  explicit FakeWindowBackend(std::string dataDir) : dataDir_(std::move(dataDir)) {}

  // What the intents answer; set before the window serves.
  struct Script {
    WindowSnapshot snapshot;
    Error connectError;
    Error saveError;
    Error backupError;
    // With the defaults restores are allowed and nothing is busy, so a test scripts only what
    // differs.
    bool restoreAllowed = true;
    bool busy = false;
    ListingPage page;
    Error listingError;
    SearchResult found;
    Error searchError;
    FileVersions versions;
    // Reaches the window through fileVersions() alone; listings and searches give a fixed false in
    // that place.
    bool versioned = true;
    Error versionsError;
  };
  // What the window asked for.
  struct Asked {
    std::vector<std::string> connects;
    std::vector<BackupConfig> saved;
    int backups = 0;
    int cancels = 0;
    std::vector<ListingAsk> listings;
    std::vector<SearchAsk> searches;
    std::vector<std::string> versionsOf;
    std::vector<RestoreParams> restores;
  };

  // Replaces the whole script: a field left unset in s goes back to its default instead of keeping
  // its earlier value. The record of what was asked stays.
  void script(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }
  // A copy taken under the lock, so later calls do not change what the test is looking at.
  Asked asked() const {
    std::lock_guard lk(mu_);
    return asked_;
  }

  const std::string& dataDir() const override { return dataDir_; }
  const Logger& log() const override { return log_; }
  WindowSnapshot snapshot() const override {
    std::lock_guard lk(mu_);
    return script_.snapshot;
  }
  Error connect(const std::string& code) override {
    std::lock_guard lk(mu_);
    // Noted before the scripted error is returned, so a refused call is counted as well. The other
    // intents that return an error do the same.
    asked_.connects.push_back(code);
    return script_.connectError;
  }
  Clock::duration connectNamePause() const override { return std::chrono::milliseconds(1); }
  Error saveSettings(const Context&, const BackupConfig& posted) override {
    std::lock_guard lk(mu_);
    asked_.saved.push_back(posted);
    return script_.saveError;
  }
  Error startBackup() override {
    std::lock_guard lk(mu_);
    asked_.backups++;
    return script_.backupError;
  }
  void cancel() override {
    std::lock_guard lk(mu_);
    asked_.cancels++;
  }
  bool localRestoreAllowed() const override {
    std::lock_guard lk(mu_);
    return script_.restoreAllowed;
  }
  bool busy() const override {
    std::lock_guard lk(mu_);
    return script_.busy;
  }
  std::tuple<ListingPage, bool, Error> listBackup(const Context&, const ListingAsk& ask) override {
    std::lock_guard lk(mu_);
    asked_.listings.push_back(ask);
    // The middle value is fixed at false, whatever Script::versioned says.
    return {script_.page, false, script_.listingError};
  }
  std::tuple<SearchResult, bool, Error> searchBackup(const Context&, const SearchAsk& ask) override {
    std::lock_guard lk(mu_);
    asked_.searches.push_back(ask);
    return {script_.found, false, script_.searchError};
  }
  std::tuple<FileVersions, bool, Error> fileVersions(const Context&, const std::string& key) override {
    std::lock_guard lk(mu_);
    asked_.versionsOf.push_back(key);
    return {script_.versions, script_.versioned, script_.versionsError};
  }
  // Has no result, so there is no error to script; a test can only check the parameters.
  void restore(RestoreParams params) override {
    std::lock_guard lk(mu_);
    asked_.restores.push_back(std::move(params));
  }
  // Marks what it was given, so that a test sees the window passed its text through.
  std::string clean(std::string_view text) const override { return "[" + std::string(text) + "]"; }

 private:
  const std::string dataDir_;
  Logger log_;
  // Mutable because const queries such as snapshot() and busy() lock it too.
  mutable std::mutex mu_;
  Script script_;
  Asked asked_;
};

}  // namespace stv::test
