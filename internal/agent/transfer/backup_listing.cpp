// The backup listing for the window: read credentials, then a page of the engine's listing.
#include "agent/transfer/job_runner.hpp"

namespace stv {

namespace {

constexpr const char* kNoVersionsToList =
    "The cloud storage keeps no earlier versions, so the backup cannot be shown as of an earlier moment.";

}  // namespace

std::tuple<ListingPage, bool, Error> JobRunner::listBackup(const Context& ctx, const ListingAsk& ask) {
  auto [creds, credsErr] = readCreds(ctx);
  if (credsErr) return {ListingPage{}, false, credsErr};
  // The server's word that the storage keeps versions is checked with the storage itself.
  // When it cannot be asked, the listing itself fails or shows what the server says.
  if (creds.Versioned && !engine_.keepsVersions(ctx, creds).value_or(true)) {
    if (ask.at > 0) return {ListingPage{}, false, Error::fail(kNoVersionsToList)};
    creds.Versioned = false;
  }
  auto [page, err] = engine_.listPage(ctx, creds, ask);
  return {std::move(page), creds.Versioned, err};
}

}  // namespace stv
