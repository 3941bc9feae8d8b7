#pragma once
// The data file: everything the server keeps, in one JSON document replaced atomically.
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "devserver/records.hpp"

namespace stv::dev {

inline constexpr const char* kDataFileName = "devserver.json";

// Reads the data file of dir. A missing file gives an empty record. A file that is not the record
// is moved aside (kept for inspection, never over an earlier copy), logged, and gives an empty
// record. An error when the file exists but cannot be read or moved aside: starting empty would
// then overwrite it.
std::pair<DataFile, Error> loadDataFile(const std::string& dir, std::int64_t now, const Logger& log);

// Replaces the data file with data (owner-only permissions).
Error saveDataFile(const std::string& dir, const DataFile& data);

}  // namespace stv::dev
