#pragma once
// Records exchanged with the management server, and the backup settings.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace stv {

struct BackupConfig {
  bool Enabled = false;
  std::vector<std::string> Folders;
  std::vector<std::string> Excludes;
  std::string Mode;
  std::string DailyTime;
  std::int64_t IntervalHours = 0;
  std::int64_t BwLimitKbps = 0;
  bool AllowLocalRestore = false;

  // Repairs the record in place so that it always describes a usable schedule.
  void Normalize();
  static const json::Fields<BackupConfig>& jsonFields();
};

BackupConfig DefaultConfig();

// A computer's place in cloud storage with temporary credentials; held in memory only.
struct Storage {
  std::string Provider;
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  std::string Prefix;
  std::string AccessKey;
  std::string SecretKey;
  std::string SessionToken;
  std::int64_t ExpiresAt = 0;
  bool ReadOnly = false;
  bool Versioned = false;

  static const json::Fields<Storage>& jsonFields();
};

struct RestoreParams {
  std::vector<std::string> Items;
  std::string Dest;
  std::int64_t At = 0;
  std::optional<Storage> Source;

  static const json::Fields<RestoreParams>& jsonFields();
};

}  // namespace stv
