/*
 * Loads and saves the server's whole record as one JSON file. Loading keeps a missing file, which
 * gives an empty record, apart from one that exists but cannot be read, which is an error. Text
 * that does not decode is linked to a second name before the original name is removed, so the
 * content has a name throughout.
 */
#include "devserver/persist.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/durable_file.hpp"
#include "base/files.hpp"
#include "devserver/http_util.hpp"

namespace stv::dev {

std::pair<DataFile, Error> loadDataFile(const std::string& dir, std::int64_t now, const Logger& log) {
  std::string path = joinPath(dir, kDataFileName);
  auto text = readFile(path);
  if (!text) {
    // An empty readFile result does not say why, so stat decides: only ENOENT counts as missing.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
    return {DataFile{}, Error::fail("cannot read the data file " + path)};
  }
  DataFile data;
  auto err = json::decode(*text, data);
  if (!err) return {std::move(data), {}};
  std::string aside = path + ".corrupt-" + std::to_string(now);
  // Unlike rename, link never replaces: an earlier copy kept under the same name survives.
  if (::link(path.c_str(), aside.c_str()) != 0) {
    if (errno == EEXIST) {
      return {DataFile{},
              Error::fail("the data file " + path + " is unreadable and " + aside +
                          " already holds an earlier unreadable copy; move that copy away and start again")};
    }
    return {DataFile{}, errnoError("keep the unreadable data file " + path + " as " + aside, errno)};
  }
  // With now = 1700000000 the content stays reachable as devserver.json.corrupt-1700000000.
  if (::unlink(path.c_str()) != 0) return {DataFile{}, errnoError("remove the unreadable data file " + path, errno)};
  log.logf("data file {} is unreadable ({}); kept as {}; starting empty", path, loggable(err), aside);
  return {};
}

Error saveDataFile(const std::string& dir, const DataFile& data) {
  return writeFileDurably(joinPath(dir, kDataFileName), json::encode(data), 0600);
}

}  // namespace stv::dev
