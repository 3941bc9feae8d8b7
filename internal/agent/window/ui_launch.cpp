/*
 * Keeps one launch token per directory in a single file, whose modification time stands for the
 * moment it was made. newLaunchToken overwrites that file; takeLaunchToken compares, checks the
 * age and removes it.
 */
#include "agent/window/ui_launch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "agent/window/ui_guard.hpp"
#include "base/durable_file.hpp"
#include "base/files.hpp"
#include "base/random.hpp"

namespace stv {

namespace {

constexpr const char* kLaunchFile = "launch-token";

bool madeRecently(const struct stat& st) {
  // A stamp one second ahead of the clock still passes: with a life of 60, ages -1 to 60 are fresh
  // and 61 is not.
  const auto age = std::time(nullptr) - st.st_mtime;
  return age >= -1 && age <= kLaunchTokenLife.count();
}

}  // namespace

std::pair<std::string, Error> newLaunchToken(const std::string& dir) {
  std::string token = randomHex(20);
  if (auto err = writeFileDurably(joinPath(dir, kLaunchFile), token, 0600)) return {"", err};
  return {token, Error{}};
}

bool takeLaunchToken(const std::string& dir, std::string_view t) {
  const std::string path = joinPath(dir, kLaunchFile);
  auto kept = readFile(path);
  if (!kept || !sameSecret(t, *kept)) return false;
  struct stat st {};
  // Read before the unlink, after which no stamp is left; a matching but expired token is removed
  // as well.
  const bool fresh = ::stat(path.c_str(), &st) == 0 && madeRecently(st);
  // Of two requests with the same token, only the one that removes the file is let in.
  return ::unlink(path.c_str()) == 0 && fresh;
}

std::string launchAddress(const std::string& windowAddress, const std::string& launchToken) {
  return windowAddress.substr(0, windowAddress.find("?t=")) + "?t=" + launchToken;
}

}  // namespace stv
