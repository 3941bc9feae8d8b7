/*
 * Gives the admin token from its file in the data folder, reusing a stored one and otherwise
 * making and storing a new one, so restarts keep the token.
 */
#include "devserver/admin_token.hpp"

#include "base/durable_file.hpp"
#include "base/files.hpp"
#include "base/random.hpp"

namespace stv::dev {

std::pair<std::string, Error> loadOrCreateAdminToken(const std::string& dir) {
  std::string path = joinPath(dir, kAdminTokenFile);
  if (auto text = readFile(path)) {
    auto end = text->find_last_not_of(" \r\n\t");
    // A blank file counts as no token and falls through to a new one.
    if (end != std::string::npos) return {text->substr(0, end + 1), {}};
  }
  std::string token = randomHex(32);
  if (auto err = writeFileDurably(path, token + "\n", 0600)) return {"", err};
  return {token, {}};
}

}  // namespace stv::dev
