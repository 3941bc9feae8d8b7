#pragma once
// Finding files and folders of the backup by part of their name, for the restore picker.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/listing.hpp"

namespace stv {

// The most matches one search gives; one more tells that there are more.
inline constexpr std::size_t kMaxSearchRows = 500;
// The longest text searched for, in bytes.
inline constexpr std::size_t kMaxSearchText = 200;

struct SearchAsk {
  std::string prefix = "data/";  // the folder searched below, a backup key ending in "/"
  std::string text;              // part of a name, letter case ignored
  std::int64_t at = 0;           // 0: the latest
};

struct SearchResult {
  // Folders and files below prefix whose own name holds the text, each once, in the storage's order
  // (a folder where its first file comes), at most kMaxSearchRows.
  std::vector<backupEntry> rows;
  // More match than are given, or the search ran out of time before the end.
  bool more = false;
};

// Why text cannot be searched for, as a sentence for the user; empty when it can.
std::string searchTextProblem(std::string_view text);

// text as a part of an engine filter pattern that matches it literally.
std::string filterLiteral(std::string_view text);

// Whether name holds text, ignoring the case of letters (ASCII, Latin-1, Latin Extended-A, Greek
// and Cyrillic: those the engine's filter folds as well).
bool nameHolds(std::string_view name, std::string_view text);

// Reads the engine's recursive JSON listing of the files below prefix as it arrives and hands each
// match on: every folder on a file's path whose name holds text (once), then the file when its name
// does. match returns false to stop reading (true is returned then). False when the text is not such
// a listing.
bool readMatches(std::istream& in, const std::string& prefix, std::string_view text,
                 const std::function<bool(backupEntry)>& match);

}  // namespace stv
