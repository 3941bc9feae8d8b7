#pragma once
// The settings kept in the state (what is backed up and when, the computer's and organisation's
// names, which volume each folder is on), and their only writer. The server and the window change
// them by the same rule: only for the identity the change was asked with, so that an answer that
// outlasts a new connection cannot give this computer another one's settings.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/core/identity.hpp"
#include "agent/core/state.hpp"
#include "shared/types.hpp"

namespace stv {

class StoredSettings {
 public:
  explicit StoredSettings(store& st) : st_(st) {}
  StoredSettings(const StoredSettings&) = delete;
  StoredSettings& operator=(const StoredSettings&) = delete;

  BackupConfig config() const;
  std::int64_t configRev() const;

  // Takes a poll answer's settings, names and folder volumes (those of mounted volumes, for folders
  // without one); false, changing nothing, once sentAs is no longer the identity.
  bool applyFromServer(const PollResp& resp, const Identity& sentAs, const std::vector<Volume>& mounted);
  // Keeps the settings the server accepted from the window, with their revision; false, changing
  // nothing, once sentAs is no longer the identity.
  bool applyFromWindow(const BackupConfig& config, std::int64_t rev, const Identity& sentAs);

 private:
  store& st_;
};

// The server's pairs to adopt: folders without a known serial whose serial is a mounted volume's.
std::map<std::string, std::string> volumesToAdopt(const std::map<std::string, std::string>& known,
                                                  const std::map<std::string, std::string>& fromServer,
                                                  const std::vector<Volume>& mounted);

}  // namespace stv
