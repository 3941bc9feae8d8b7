/*
 * Turns the system's answer for the running executable into a full path, joining a relative one to
 * the directory kept in startDir.
 */
#include "base/exe_path.hpp"

#include <unistd.h>

#include <climits>

#include "base/files.hpp"

namespace stv {

namespace {

// When getcwd fails the result is empty, and joinPath then returns the relative path by itself.
std::string currentDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Taken during static initialisation, before main can change directory.
const std::string startDir = currentDir();

}  // namespace

std::string absoluteFromStart(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::string rel = path;
  while (rel.starts_with("./")) rel.erase(0, 2);
  return joinPath(startDir, rel);
}

std::optional<std::string> executablePath() {
  auto p = systemExecutablePath();
  if (!p || p->empty()) return std::nullopt;
  return absoluteFromStart(*p);
}

}  // namespace stv
