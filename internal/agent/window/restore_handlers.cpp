// Restoring from the window: one level of the backup, and a restore job queued for the worker.
#include <atomic>

#include "agent/engine/file_versions.hpp"
#include "agent/engine/listing.hpp"
#include "agent/engine/search.hpp"
#include "agent/machine/paths.hpp"
#include "agent/machine/restore_target.hpp"
#include "agent/window/ui_api.hpp"
#include "agent/window/window_backend.hpp"
#include "base/env.hpp"
#include "base/text.hpp"

namespace stv {

namespace {

constexpr std::size_t kRestoreBodyLimit = 1048576;
constexpr std::size_t kMaxRestoreItems = 500;
constexpr const char* kSwitchedOff = "Restoring from this computer is switched off. Ask your administrator.";
// A page of a listing holds a window connection for up to 90 s; a person browsing needs no more than
// two at once. The engines are counted where they run (kMaxListingEngines). One agent a process, so
// the count is the process's.
constexpr int kMaxListings = kMaxListingEngines;
std::atomic<int> listingsRunning{0};

// One of the listing places, for as long as it lives; held() is false when none was free.
class listingSlot {
 public:
  listingSlot() {
    int n = listingsRunning.load();
    while (n < kMaxListings && !listingsRunning.compare_exchange_weak(n, n + 1)) {
    }
    held_ = n < kMaxListings;
  }
  ~listingSlot() {
    if (held_) listingsRunning.fetch_sub(1);
  }
  listingSlot(const listingSlot&) = delete;
  listingSlot& operator=(const listingSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

struct listReply {
  std::string Prefix;
  std::vector<backupEntry> Entries;
  bool Versioned = false;
  std::string Next;
  bool More = false;
  std::optional<std::int64_t> Total;
  std::string Order;
  static const json::Fields<listReply>& jsonFields() {
    static const json::Fields<listReply> f{
        json::field("prefix", &listReply::Prefix),       json::field("entries", &listReply::Entries),
        json::field("versioned", &listReply::Versioned), json::field("next", &listReply::Next),
        json::field("more", &listReply::More),           json::field("total", &listReply::Total),
        json::field("order", &listReply::Order)};
    return f;
  }
};

struct searchReply {
  std::string Searched;
  std::vector<backupEntry> Entries;
  bool More = false;
  bool Versioned = false;
  static const json::Fields<searchReply>& jsonFields() {
    static const json::Fields<searchReply> f{
        json::field("searched", &searchReply::Searched), json::field("entries", &searchReply::Entries),
        json::field("more", &searchReply::More), json::field("versioned", &searchReply::Versioned)};
    return f;
  }
};

// The page size asked for: 1 to kMaxBackupRows, anything else the most.
std::size_t pageSize(std::string_view text) {
  const std::int64_t n = decimalOrZero(text);
  return n >= 1 && n <= static_cast<std::int64_t>(kMaxBackupRows) ? static_cast<std::size_t>(n) : kMaxBackupRows;
}

}  // namespace

const json::Fields<restoreReq>& restoreReq::jsonFields() {
  static const json::Fields<restoreReq> f{json::field("items", &restoreReq::Items),
                                          json::field("dest", &restoreReq::Dest), json::field("at", &restoreReq::At)};
  return f;
}

// GET /api/restore/list: one page of one level of the backup.
//   prefix  the folder, a backup key ending in "/" (default "data/")
//   at      the moment in Unix seconds; 0 or absent for the latest
//   size    the most rows the page may hold, 1 to 5,000; absent or anything else: 5,000
//   after   the "next" of the page before, sent back as it came; absent for the first page
// 200 {"prefix", "entries", "versioned", "next", "more", "total", "order"}:
//   entries  at most size rows. A page waits about 2 s for all of them, then comes with those there
//            are (at least one, waiting up to 90 s for it); only the last page of a folder, or the
//            only page of an empty one, may hold none
//   next     the "after" of the rows that follow; "" when none follow
//   more     next is not "": more rows follow
//   total    the folder's rows in all once it has been read to its end (on every page of a folder
//            read whole, on the last page of one read as a tree), else null
//   order    "name": folders first, then by name ignoring case (the whole folder was known, as for
//            every folder read within a second); "storage": the storage's order, names in byte order
//            and each folder where its first file is, for a folder too long for that; the later
//            pages continue the first page's order without repeats or gaps
// 400 {"error"}: the sentence to show, among them "This folder of the backup is taking too long to
// read. Try again, or open a folder inside it." when a page got no row within 90 s.
// The listing is kept for the next page until a first page of any folder is asked, no page was asked
// for 2 minutes, or the agent stops; an "after" it can no longer continue lists the folder again and
// passes over the rows already given.
void uiRestoreList(WindowBackend& agent, const UIRequest& req, HttpReply& res) {
  if (!agent.localRestoreAllowed()) return uiErr(agent, res, kSwitchedOff);
  ListingAsk ask;
  ask.prefix = req.query("prefix");
  if (ask.prefix.empty()) ask.prefix = "data/";
  if (!validBackupKey(ask.prefix) || !ask.prefix.ends_with('/')) {
    return uiErr(agent, res, "That folder is not valid.");
  }
  ask.at = decimalOrZero(req.query("at"));
  ask.after = req.query("after");
  ask.size = pageSize(req.query("size"));
  listingSlot slot;
  if (!slot.held())
    return uiErr(agent, res, "Other folders of the backup are still being read. Wait a moment and try again.");
  auto [page, versioned, err] = agent.listBackup(req.ctx.child(), ask);
  if (err) return uiErr(agent, res, err.message());
  const bool more = !page.next.empty();
  uiJSON(res, 200,
         listReply{ask.prefix, std::move(page.rows), versioned, std::move(page.next), more, page.total,
                   page.byName ? "name" : "storage"});
}

// GET /api/restore/search: the files and folders whose name holds a text, below a folder.
//   q       part of a name, letters in any case; 1 to 200 bytes, no "/"
//   prefix  the folder searched, a backup key ending in "/" (default "data/": the whole backup)
//   at      the moment in Unix seconds; 0 or absent for the latest
// 200 {"searched", "entries", "versioned", "more"}:
//   searched  the folder searched (prefix)
//   entries   at most 500 rows as the listing's (key, name, dir, size, modified), in the storage's
//             order: a folder whose own name holds q once, where its first file comes; a file whose
//             name does. A key's folder is the key without its last name
//   more      more match than are given, or the time ran out before the end: search in a folder
//             inside, or for a longer part of the name
// 400 {"error"}: the sentence to show.
// It takes one of the listing places; closing the request stops the engine.
void uiRestoreSearch(WindowBackend& agent, const UIRequest& req, HttpReply& res) {
  if (!agent.localRestoreAllowed()) return uiErr(agent, res, kSwitchedOff);
  SearchAsk ask;
  ask.prefix = req.query("prefix");
  if (ask.prefix.empty()) ask.prefix = "data/";
  if (!validBackupKey(ask.prefix) || !ask.prefix.ends_with('/')) {
    return uiErr(agent, res, "That folder is not valid.");
  }
  ask.text = req.query("q");
  if (auto problem = searchTextProblem(ask.text); !problem.empty()) return uiErr(agent, res, problem);
  ask.at = decimalOrZero(req.query("at"));
  listingSlot slot;
  if (!slot.held())
    return uiErr(agent, res, "Other folders of the backup are still being read. Wait a moment and try again.");
  auto [found, versioned, err] = agent.searchBackup(req.ctx.child(), ask);
  if (err) return uiErr(agent, res, err.message());
  uiJSON(res, 200, searchReply{ask.prefix, std::move(found.rows), found.more, versioned});
}

void uiRestoreStart(WindowBackend& agent, const UIRequest& req, HttpReply& res) {
  restoreReq in;
  if (!readObject(req, kRestoreBodyLimit, in)) return uiErr(agent, res, "The request could not be read.");
  if (!agent.localRestoreAllowed()) return uiErr(agent, res, kSwitchedOff);
  if (in.Items.empty() || in.Items.size() > kMaxRestoreItems) {
    return uiErr(agent, res, "Tick the files or folders to restore.");
  }
  if (agent.busy()) return uiErr(agent, res, "A job is running. Wait until it has finished.");
  for (const auto& item : in.Items) {
    if (!validBackupKey(item)) return uiErr(agent, res, "One of the selected items is not valid.");
  }
  std::string dest(trimSpace(in.Dest));
  if (!dest.empty() && !isFullFolderPath(dest)) {
    return uiErr(agent, res, "Enter the full path of the folder to restore into, for example /Users/Shared/Restored.");
  }
  if (!dest.empty()) {
    if (auto err = checkRestoreTarget(dest)) return uiErr(agent, res, err.message());
  }
  std::int64_t at = in.At;
  if (at < 0 || at > unixNow()) at = 0;
  agent.restore(RestoreParams{std::move(in.Items), std::move(dest), at, std::nullopt, std::nullopt});
  uiOK(res);
}

namespace {

struct versionsReply {
  std::string Key;
  std::vector<fileVersion> Versions;
  bool More = false;
  bool Versioned = false;
  static const json::Fields<versionsReply>& jsonFields() {
    static const json::Fields<versionsReply> f{
        json::field("key", &versionsReply::Key), json::field("versions", &versionsReply::Versions),
        json::field("more", &versionsReply::More), json::field("versioned", &versionsReply::Versioned)};
    return f;
  }
};

struct versionRestoreReq {
  std::string Key;
  std::int64_t Version = 0;
  std::string Dest;
  bool Replace = false;
  static const json::Fields<versionRestoreReq>& jsonFields() {
    static const json::Fields<versionRestoreReq> f{
        json::field("key", &versionRestoreReq::Key), json::field("version", &versionRestoreReq::Version),
        json::field("dest", &versionRestoreReq::Dest), json::field("replace", &versionRestoreReq::Replace)};
    return f;
  }
};

constexpr std::size_t kVersionBodyLimit = 65536;

bool validFileKey(const std::string& key) { return validBackupKey(key) && !key.ends_with('/') && key != "data"; }

}  // namespace

// GET /api/restore/versions: the versions of one file, on storage that keeps them.
//   key  the file's backup key, as a listing row gives it
// 200 {"key", "versions", "more", "versioned": true}:
//   versions  newest first, at most 100: {"id", "at", "size", "modified", "current"}
//     id        the moment the storage took the version in, Unix milliseconds: what
//               POST /api/restore/version names
//     at        the same moment in Unix seconds
//     modified  the file's modification time in Unix seconds (0 when unreadable)
//     current   the version the backup holds now; none is when the file was deleted since
//   more      older versions than these exist
// 400 {"error"}: the sentence to show, among them "The cloud storage keeps no earlier versions of
// files, so only the latest copy can be restored." and "That file is not valid.".
// It takes one of the listing places; closing the request stops the engine.
void uiRestoreVersions(WindowBackend& agent, const UIRequest& req, HttpReply& res) {
  if (!agent.localRestoreAllowed()) return uiErr(agent, res, kSwitchedOff);
  const std::string key = req.query("key");
  if (!validFileKey(key)) return uiErr(agent, res, "That file is not valid.");
  listingSlot slot;
  if (!slot.held())
    return uiErr(agent, res, "Other folders of the backup are still being read. Wait a moment and try again.");
  auto [found, versioned, err] = agent.fileVersions(req.ctx.child(), key);
  if (err) return uiErr(agent, res, err.message());
  uiJSON(res, 200, versionsReply{key, std::move(found.rows), found.more, versioned});
}

// POST /api/restore/version {"key", "version", "dest", "replace"}: queues a restore job of one version.
//   key      the file's backup key
//   version  the "id" of one of its versions
//   dest     "": beside the file in its own folder, named with the version's date and time in the
//            computer's time zone ("report (3 Jan 2027 14.05).pdf"); a full folder path: into that
//            folder under the file's own name. A name taken gets " 2", " 3" ... before its extension
//   replace  true: under the file's own name, replacing what is there
// 200 {"ok": true}; the job's outcome is in the history as any restore's. 400 {"error"}: "The request
// could not be read.", the switched-off sentence, "That file is not valid.", "That version is not
// valid.", "A job is running. Wait until it has finished." or a destination's sentence.
void uiRestoreVersion(WindowBackend& agent, const UIRequest& req, HttpReply& res) {
  versionRestoreReq in;
  if (!readObject(req, kVersionBodyLimit, in)) return uiErr(agent, res, "The request could not be read.");
  if (!agent.localRestoreAllowed()) return uiErr(agent, res, kSwitchedOff);
  if (!validFileKey(in.Key)) return uiErr(agent, res, "That file is not valid.");
  if (in.Version <= 0) return uiErr(agent, res, "That version is not valid.");
  if (agent.busy()) return uiErr(agent, res, "A job is running. Wait until it has finished.");
  std::string dest(trimSpace(in.Dest));
  if (!dest.empty() && !isFullFolderPath(dest)) {
    return uiErr(agent, res, "Enter the full path of the folder to restore into, for example /Users/Shared/Restored.");
  }
  if (!dest.empty()) {
    if (auto err = checkRestoreTarget(dest)) return uiErr(agent, res, err.message());
  }
  agent.restore(RestoreParams{{}, std::move(dest), 0, std::nullopt, RestoreVersion{in.Key, in.Version, in.Replace}});
  uiOK(res);
}

}  // namespace stv
