/*
 * Prepares what an engine run is given: how much it does in parallel, its environment, and the
 * names of places and moments. The remote "stv" is defined by the RCLONE_CONFIG_STV_ variables
 * that engineEnv sets, so a path from remotePath needs a process started with that environment. No
 * state is kept here, and the memory size is read again for each environment.
 */
#include "agent/engine/engine.hpp"

#include <algorithm>
#include <ctime>

#include "base/subprocess.hpp"
#include "base/sysctl.hpp"

namespace stv {

Tuning engineTuningFor(std::int64_t memBytes) {
  // Whole GiB, rounded down: 8589934592 bytes give 8, hence {4, 2}. Less than 1 GiB counts as 0,
  // like a size that could not be read.
  std::int64_t gib = memBytes < 0 ? 0 : memBytes >> 30;
  if (gib == 0) return {4, 4};
  if (gib <= 5) return {2, 2};
  if (gib <= 11) return {4, 2};
  return {4, 4};
}

Tuning engineTuning() { return engineTuningFor(sysctlInt64("hw.memsize").value_or(-1)); }

void setEnvEntry(std::vector<std::string>& env, std::string entry) {
  // Without "=" find gives npos, and min makes the whole entry the name. The view points into
  // entry, so entry may be moved only after the erase.
  std::string_view name(entry.data(), std::min(entry.find('='), entry.size()));
  std::erase_if(env, [&](const std::string& e) {
    return e.size() >= name.size() && e.compare(0, name.size(), name) == 0 &&
           (e.size() == name.size() || e[name.size()] == '=');
  });
  env.push_back(std::move(entry));
}

std::vector<std::string> engineEnv(const Storage& s, const EngineNetwork& net) {
  std::vector<std::string> env = currentEnvironment();
  // The remote is wholly defined below; the user's AWS settings (a CA bundle, a profile, an
  // endpoint or region) would change how the engine reaches it, and AWS_CA_BUNDLE alone makes
  // every S3 command fail.
  std::erase_if(env, [](const std::string& e) { return e.starts_with("AWS_"); });
  if (!net.proxy.empty()) {
    setEnvEntry(env, "HTTPS_PROXY=" + net.proxy);
    if (!net.noProxy.empty()) setEnvEntry(env, "NO_PROXY=" + net.noProxy);
  }
  if (!net.caFile.empty()) setEnvEntry(env, "RCLONE_CA_CERT=" + net.caFile);
  const std::string p = "RCLONE_CONFIG_STV_";
  for (std::string entry :
       {p + "TYPE=s3", p + "PROVIDER=" + s.Provider, p + "ACCESS_KEY_ID=" + s.AccessKey,
        p + "SECRET_ACCESS_KEY=" + s.SecretKey, p + "SESSION_TOKEN=" + s.SessionToken, p + "ENDPOINT=" + s.Endpoint,
        p + "REGION=" + s.Region, p + "NO_CHECK_BUCKET=true", p + "CHUNK_SIZE=50M", p + "UPLOAD_CUTOFF=50M",
        p + "UPLOAD_CONCURRENCY=" + std::to_string(engineTuning().uploadParts)}) {
    setEnvEntry(env, std::move(entry));
  }
  if (s.Provider != "Wasabi" && s.Provider != "AWS") setEnvEntry(env, p + "FORCE_PATH_STYLE=true");
  return env;
}

std::string remotePath(const Storage& s, std::string_view key) {
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  // Key "/a/b/" in bucket "x" with prefix "p" gives "stv:x/p/a/b"; an empty key gives "stv:x/p/".
  return "stv:" + s.Bucket + "/" + s.Prefix + "/" + std::string(key);
}

std::string utcStamp(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace stv
