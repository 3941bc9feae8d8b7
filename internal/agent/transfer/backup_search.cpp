// Searching the backup by name for the window: read credentials, then the engine's search.
#include "agent/transfer/job_runner.hpp"

namespace stv {

namespace {

constexpr const char* kNoVersionsToSearch =
    "The cloud storage keeps no earlier versions, so the backup cannot be searched as of an earlier moment.";

}  // namespace

std::tuple<SearchResult, bool, Error> JobRunner::searchBackup(const Context& ctx, const SearchAsk& ask) {
  auto [creds, credsErr] = readCreds(ctx);
  if (credsErr) return {SearchResult{}, false, credsErr};
  // As the listing: the server's word that the storage keeps versions is checked with the storage.
  if (creds.Versioned && !engine_.keepsVersions(ctx, creds).value_or(true)) {
    if (ask.at > 0) return {SearchResult{}, false, Error::fail(kNoVersionsToSearch)};
    creds.Versioned = false;
  }
  auto [found, err] = engine_.search(ctx, creds, ask);
  return {std::move(found), creds.Versioned, err};
}

}  // namespace stv
