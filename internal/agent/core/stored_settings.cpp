/*
 * Changes the stored settings through the store, and copies single members out of it under its
 * lock. Both writers compare the identity inside the update itself, since it can change between an
 * earlier look and the write, and a flag set there becomes their result. applyFromServer first
 * works on a snapshot, so that an answer with nothing new ends before any write.
 */
#include "agent/core/stored_settings.hpp"

#include <optional>
#include <set>

namespace stv {

BackupConfig StoredSettings::config() const {
  BackupConfig c;
  st_.view([&](const State& s) { c = s.Config; });
  return c;
}

std::int64_t StoredSettings::configRev() const {
  std::int64_t rev = 0;
  st_.view([&](const State& s) { rev = s.ConfigRev; });
  return rev;
}

// Known {A:1}, server {A:2, B:3, C:4} and mounted serials 2 and 3 give {B:3}: A already has a
// serial, and C's volume is not mounted.
std::map<std::string, std::string> volumesToAdopt(const std::map<std::string, std::string>& known,
                                                  const std::map<std::string, std::string>& fromServer,
                                                  const std::vector<Volume>& mounted) {
  std::set<std::string> serials;
  for (const auto& v : mounted) {
    // A volume without a serial is left out, or a server pair with an empty serial would match it.
    if (!v.Serial.empty()) serials.insert(v.Serial);
  }
  std::map<std::string, std::string> adopt;
  for (const auto& [folder, serial] : fromServer) {
    if (!known.count(folder) && serials.count(serial)) adopt.emplace(folder, serial);
  }
  return adopt;
}

bool StoredSettings::applyFromServer(const PollResp& resp, const Identity& sentAs, const std::vector<Volume>& mounted) {
  const State cur = st_.get();
  if (identityOf(cur) != sentAs) return false;
  const auto adopt = volumesToAdopt(cur.Volumes, resp.FolderVolumes, mounted);
  const bool renamed = resp.ComputerName != cur.ComputerName || resp.OrgName != cur.OrgName;
  // Nothing to write: most answers bring nothing new, and each write rewrites the file.
  if (adopt.empty() && !resp.Config && !renamed) return true;
  std::optional<BackupConfig> config = resp.Config;
  // Normalised on the copy, before the store's lock is taken.
  if (config) config->Normalize();
  bool applied = false;
  st_.update([&](State& s) {
    if (identityOf(s) != sentAs) return;
    applied = true;
    // insert keeps a pair that appeared meanwhile: a known folder keeps its serial.
    s.Volumes.insert(adopt.begin(), adopt.end());
    s.ComputerName = resp.ComputerName;
    s.OrgName = resp.OrgName;
    // An answer without settings leaves the revision and place alone too, so ConfigRev keeps
    // describing the Config beside it.
    if (config) {
      s.Config = *config;
      s.ConfigRev = resp.ConfigRev;
      s.Place = resp.Place;
    }
  });
  return applied;
}

bool StoredSettings::applyFromWindow(const BackupConfig& config, std::int64_t rev, const Identity& sentAs) {
  bool applied = false;
  st_.update([&](State& s) {
    if (identityOf(s) != sentAs) return;
    applied = true;
    s.Config = config;
    s.ConfigRev = rev;
  });
  return applied;
}

}  // namespace stv
