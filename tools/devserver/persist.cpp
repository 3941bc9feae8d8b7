#include "devserver/persist.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/files.hpp"

namespace stv::dev {

std::pair<DataFile, Error> loadDataFile(const std::string& dir, std::int64_t now, const Logger& log) {
  std::string path = joinPath(dir, kDataFileName);
  auto text = readFile(path);
  if (!text) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
    return {DataFile{}, Error::fail("cannot read the data file " + path)};
  }
  DataFile data;
  auto err = json::decode(*text, data);
  if (!err) return {std::move(data), {}};
  std::string aside = path + ".corrupt-" + std::to_string(now);
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    return {DataFile{}, errnoError("move the unreadable data file " + path + " aside", errno)};
  }
  log.logf("data file {} is unreadable ({}); kept as {}; starting empty", path, err.message(), aside);
  return {};
}

Error saveDataFile(const std::string& dir, const DataFile& data) {
  return writeFileAtomic(joinPath(dir, kDataFileName), json::encode(data), 0600);
}

}  // namespace stv::dev
