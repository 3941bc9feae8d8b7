// The backup listing for the window: read credentials, then the engine's listing.
#include "agent/transfer/job_runner.hpp"

namespace stv {

namespace {

constexpr const char* kNoVersionsToList =
    "The cloud storage keeps no earlier versions, so the backup cannot be shown as of an earlier moment.";

}  // namespace

std::tuple<std::vector<backupEntry>, bool, Error> JobRunner::listBackup(const Context& ctx, const std::string& prefix,
                                                                        std::int64_t at) {
  auto [creds, credsErr] = readCreds(ctx);
  if (credsErr) return {std::vector<backupEntry>{}, false, credsErr};
  // The server's word that the storage keeps versions is checked with the storage itself.
  // When it cannot be asked, the listing itself fails or shows what the server says.
  if (creds.Versioned && !engine_.keepsVersions(ctx, creds).value_or(true)) {
    if (at > 0) return {std::vector<backupEntry>{}, false, Error::fail(kNoVersionsToList)};
    creds.Versioned = false;
  }
  auto [rows, err] = engine_.list(ctx, creds, prefix, at);
  return {std::move(rows), creds.Versioned, err};
}

}  // namespace stv
