#pragma once
// The pieces of a backup run that are worth naming: its source folders, excludes and summary.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/jobs/jobs.hpp"
#include "base/error.hpp"
#include "shared/types.hpp"

namespace stv {

inline constexpr int kMaxAttempts = 200;
inline constexpr std::size_t kMaxEngineLogLines = 20;

struct source {
  std::string path;
  std::string note;  // for the user; empty on this system
};

// The folder to synchronise for a configured one, or an error sentence when it is not there.
std::pair<source, Error> resolveSource(const std::string& path, const std::map<std::string, std::string>& volumes);
// The same, with the folder where removable disks are mounted named.
std::pair<source, Error> resolveSourceIn(const std::string& path, const std::string& volumesRoot);

// The excludes file's text: the built-in exclusions, then the configured ones, one per line.
std::string excludesText(const BackupConfig& c);

// The engine arguments that synchronise one folder.
std::vector<std::string> syncArgs(const std::string& src, const std::string& remote, const std::string& excludesPath,
                                  int transfers, std::int64_t bwLimitKbps);

struct backupTotals {
  std::int64_t files = 0;      // N
  std::int64_t bytes = 0;      // B
  std::int64_t errors = 0;     // E
  std::int64_t succeeded = 0;  // F
  std::int64_t open = 0;       // P
  bool cancelled = false;
  std::string firstLogLine;  // cleaned
};

struct backupOutcome {
  Outcome status;
  std::string message;
};

// The run's status and its one sentence for the user.
backupOutcome summarize(const backupTotals& t);

}  // namespace stv
