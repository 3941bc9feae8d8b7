// The versions of one file for the window: read credentials, then the engine's listing with versions.
#include "agent/transfer/job_runner.hpp"

namespace stv {

namespace {

constexpr const char* kNoVersions =
    "The cloud storage keeps no earlier versions of files, so only the latest copy can be restored.";

}  // namespace

std::tuple<FileVersions, bool, Error> JobRunner::fileVersions(const Context& ctx, const std::string& key) {
  auto [creds, credsErr] = readCreds(ctx);
  if (credsErr) return {FileVersions{}, false, credsErr};
  // The server's word is checked with the storage itself where it can be asked.
  if (!creds.Versioned || !engine_.keepsVersions(ctx, creds).value_or(true)) {
    return {FileVersions{}, false, Error::fail(kNoVersions)};
  }
  auto [found, err] = engine_.fileVersions(ctx, creds, key);
  return {std::move(found), true, err};
}

}  // namespace stv
