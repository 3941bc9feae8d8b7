// The backup listing for the window: read credentials from the server, then the engine's listing.
#include "agent/agent.hpp"

namespace stv {

std::tuple<std::vector<backupEntry>, bool, Error> Agent::listBackup(const Context& ctx, const std::string& prefix,
                                                                    std::int64_t at) {
  auto [creds, credsErr] = runner_.readCreds(ctx);
  if (credsErr) return {std::vector<backupEntry>{}, false, credsErr};
  auto [rows, err] = engine().list(ctx, creds, prefix, at);
  return {std::move(rows), creds.Versioned, err};
}

}  // namespace stv
