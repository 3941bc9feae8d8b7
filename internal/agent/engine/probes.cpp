// Short questions asked of storage through the engine: can it be reached, how much is stored, does it
// keep versions.
#include <mutex>

#include "agent/engine/engine.hpp"
#include "agent/engine/engine_runner.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"

namespace stv {

namespace {

struct sizeAnswer {
  std::int64_t bytes = 0;
  static const json::Fields<sizeAnswer>& jsonFields() {
    static const json::Fields<sizeAnswer> f{json::field("bytes", &sizeAnswer::bytes)};
    return f;
  }
};

// Probes are short questions: an engine still there at their time limit is killed at once.
constexpr std::chrono::milliseconds kProbeGrace{0};

}  // namespace

std::optional<std::int64_t> readSizeAnswer(std::string_view out) {
  sizeAnswer a;
  if (json::decode(out, a)) return std::nullopt;
  return a.bytes;
}

bool EngineRunner::reachable(const Context& ctx, const Storage& s, bool* clockRefused) {
  auto [program, err] = path(ctx);
  if (err) return false;
  SpawnOptions o;
  o.argv = {program, "--config", confPath(), "lsf", "--max-depth", "1", remotePath(s, "")};
  for (const char* limit : {"--contimeout", "10s", "--timeout", "20s", "--retries", "1", "--low-level-retries", "1"}) {
    o.argv.emplace_back(limit);
  }
  o.env = engineEnv(s, net_);
  setEnvEntry(o.env, "RCLONE_CONFIG_STV_MAX_RETRIES=1");
  o.searchPath = true;
  auto [c, runErr] = runCaptured(ctx.withTimeout(timing_.reachableTimeout), o, kProbeGrace);
  if (runErr) return false;
  if (c.status.success()) return true;
  if (clockRefused) *clockRefused = contains(c.err, "RequestTimeTooSkewed") || contains(c.out, "RequestTimeTooSkewed");
  // A computer's area that does not exist yet is still reachable storage.
  return contains(c.out, "directory not found") || contains(c.err, "directory not found");
}

std::int64_t EngineRunner::storedSize(const Context& ctx, const Storage& s) {
  auto [program, err] = path(ctx);
  if (err) return -1;
  SpawnOptions o;
  o.argv = {program, "--config", confPath(), "size", "--json"};
  if (s.Versioned) o.argv.push_back("--s3-versions");
  o.argv.push_back(remotePath(s, ""));
  o.env = engineEnv(s, net_);
  o.searchPath = true;
  auto [c, runErr] = runCaptured(ctx.withTimeout(timing_.storedSizeTimeout), o, kProbeGrace);
  if (runErr || !c.status.success()) return -1;
  return readSizeAnswer(c.out).value_or(-1);
}

std::optional<bool> EngineRunner::keepsVersions(const Context& ctx, const Storage& s) {
  const std::string key = s.Endpoint + "\n" + s.Bucket + "\n" + s.AccessKey;
  {
    MutexLock lock(versionsMu_);
    auto known = keepsVersions_.find(key);
    if (known != keepsVersions_.end()) return known->second;
  }
  auto [program, err] = path(ctx);
  if (err) return std::nullopt;
  SpawnOptions o;
  o.argv = {program, "--config", confPath(), "backend", "versioning", "stv:" + s.Bucket};
  for (const char* limit : {"--contimeout", "10s", "--timeout", "20s", "--retries", "1", "--low-level-retries", "1"}) {
    o.argv.emplace_back(limit);
  }
  o.env = engineEnv(s, net_);
  o.searchPath = true;
  auto [c, runErr] = runCaptured(ctx.withTimeout(timing_.reachableTimeout), o, kProbeGrace);
  // A storage that could not be asked is asked again next time.
  if (runErr || !c.status.success()) return std::nullopt;
  const bool enabled = contains(c.out, "Enabled");
  MutexLock lock(versionsMu_);
  keepsVersions_[key] = enabled;
  return enabled;
}

}  // namespace stv
