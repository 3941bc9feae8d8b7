#pragma once
// What the computer's backup holds one level below a backup key, for the restore picker.
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace stv {

inline constexpr std::size_t kMaxBackupRows = 5000;

struct backupEntry {
  std::string Key;  // the listed prefix + name, and "/" for a folder
  std::string Name;
  bool Dir = false;
  std::int64_t Size = 0;
  std::int64_t Modified = 0;  // Unix seconds; 0 for folders and unreadable times
  // A folder listed as of a moment: storage names every folder below which anything was ever stored,
  // so it may have held nothing then (made later, or emptied before). Its own listing as of that
  // moment shows what it held.
  bool MaybeEmpty = false;
  static const json::Fields<backupEntry>& jsonFields();
};

// The engine's JSON listing (a list of records, or null) as rows below prefix: folders first, then by
// name ignoring case, at most kMaxBackupRows of them; nullopt when the text is not such a listing.
// Any length is read in bounded memory.
std::optional<std::vector<backupEntry>> readListing(std::istream& in, const std::string& prefix);

// Unix seconds of an RFC 3339 date and time (fractional seconds allowed); nullopt when it is not one.
std::optional<std::int64_t> rfc3339Seconds(std::string_view text);

}  // namespace stv
