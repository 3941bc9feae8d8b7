#pragma once
// What the computer's backup holds one level below a backup key, for the restore picker.
#include <cstdint>
#include <deque>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/mutex.hpp"

namespace stv {

// The most rows one page of a listing gives.
inline constexpr std::size_t kMaxBackupRows = 5000;
// A folder read whole before its first page is kept for the later pages up to this many rows; a
// longer one is read as it arrives instead.
inline constexpr std::size_t kWholeListingRows = 50000;
// Engines listing the backup at once, for pages asked now and kept for later ones; more would only
// pile up behind a slow storage.
inline constexpr int kMaxListingEngines = 2;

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
// name ignoring case, at most kWholeListingRows + 1 of them (more than kWholeListingRows: the folder
// holds more than is kept whole); nullopt when the text is not such a listing. Any length is read in
// bounded memory.
std::optional<std::vector<backupEntry>> readListing(std::istream& in, const std::string& prefix);

// The engine's recursive JSON listing of the files below a folder, read as it arrives, as the rows
// one level below prefix in the order they come: a file directly inside, or a folder where its first
// file comes. The storage lists keys in byte order, so the files of a folder come together and each
// folder is given once. row returns false to stop reading (true is returned then). False when the
// text is not such a listing.
bool readLevelOfTree(std::istream& in, const std::string& prefix, const std::function<bool(backupEntry)>& row);

// Folders first, then by name ignoring case, as a listing read whole is shown.
void sortByName(std::vector<backupEntry>& rows);

// Which rows of one folder the window asks for.
struct ListingAsk {
  std::string prefix;                 // a backup key ending in "/"
  std::int64_t at = 0;                // 0: the latest
  std::string after;                  // the cursor of the page before; empty for the first page
  std::size_t size = kMaxBackupRows;  // at most kMaxBackupRows
};

// One page of a folder.
struct ListingPage {
  std::vector<backupEntry> rows;
  // What asks for the rows after these; empty when there are none.
  std::string next;
  // All rows of the folder, once it has been read to its end.
  std::optional<std::int64_t> total;
  // Folders first, then by name ignoring case; false: in the storage's order, which the later pages
  // continue (a folder too long to read whole before its first page).
  bool byName = true;
};

// Where a page ends, as the window hands it back: the order and the rows given before it.
struct ListingCursor {
  bool byName = true;
  std::size_t offset = 0;
};
std::string formatCursor(const ListingCursor& c);
std::optional<ListingCursor> parseCursor(std::string_view text);

// The rows of a folder handed from a listing still being read to the pages that ask for them. The
// reader waits while room rows are waiting, so that a listing nobody asks for holds one page of rows,
// and the engine, its output unread, waits too.
class RowFeed {
 public:
  explicit RowFeed(std::size_t room) : room_(room) {}

  // The reader's side. put waits for room; false once the feed is closed.
  bool put(backupEntry row);
  // No more rows; err when the listing failed.
  void end(Error err);

  // The page's side. Waits until more than size rows wait, or the listing ended, or answerBy has come
  // and some rows wait, or ctx ends; then takes up to size of them. more: rows are left or may come.
  struct Taken {
    std::vector<backupEntry> rows;
    bool more = false;
    bool stopped = false;             // closed before the listing ended
    Error err;                        // the listing failed
    std::optional<std::size_t> left;  // once the listing has ended: the rows still waiting
  };
  Taken take(const Context& ctx, std::size_t size, Clock::time_point answerBy);

  // Ends both sides: put returns false, take returns stopped.
  void close();

 private:
  const std::size_t room_;
  Mutex mu_;
  CondVar cv_;
  std::deque<backupEntry> rows_ STV_GUARDED_BY(mu_);
  bool ended_ STV_GUARDED_BY(mu_) = false;
  bool closed_ STV_GUARDED_BY(mu_) = false;
  Error err_ STV_GUARDED_BY(mu_);
};

// Unix seconds of an RFC 3339 date and time (fractional seconds allowed); nullopt when it is not one.
std::optional<std::int64_t> rfc3339Seconds(std::string_view text);

}  // namespace stv
