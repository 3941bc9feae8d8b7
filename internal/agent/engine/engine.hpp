#pragma once
// What every engine run shares: its tuning, its environment and how storage places are named.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/types.hpp"

namespace stv {

struct Tuning {
  int transfers = 4;    // files in parallel
  int uploadParts = 4;  // upload parts in parallel per file
};

// From the computer's memory (hw.memsize), read at every call.
Tuning engineTuning();
// For a memory size in bytes; below 0 means it could not be read.
Tuning engineTuningFor(std::int64_t memBytes);

// How the engine reaches storage beyond what this process's environment names.
struct EngineNetwork {
  std::string proxy;    // given as HTTPS_PROXY when not empty (the system's proxy)
  std::string noProxy;  // with proxy: given as NO_PROXY
  std::string caFile;   // given as RCLONE_CA_CERT (the engine's --ca-cert) when not empty
};

// This process's environment without its AWS_ variables, followed by net and the definition of the
// remote "stv" for s.
std::vector<std::string> engineEnv(const Storage& s, const EngineNetwork& net = {});
// Appends "NAME=value", removing any earlier entry of that name (C's getenv takes the first).
void setEnvEntry(std::vector<std::string>& env, std::string entry);

// A moment for "--s3-version-at": the UTC date and time as YYYY-MM-DDTHH:MM:SSZ.
std::string utcStamp(std::int64_t unixSeconds);

// "stv:" + bucket + "/" + prefix + "/" + key without leading or trailing "/".
std::string remotePath(const Storage& s, std::string_view key);

// The byte count in what the engine's "size --json" printed; nullopt when it does not read.
std::optional<std::int64_t> readSizeAnswer(std::string_view out);

}  // namespace stv
