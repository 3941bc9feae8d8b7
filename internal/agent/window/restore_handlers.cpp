// Restoring from the window: one level of the backup, and a restore job queued for the worker.
#include <atomic>

#include "agent/engine/listing.hpp"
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
// A listing holds a window connection and an engine for up to 90 s; a person browsing needs no more
// than two at once, and more would only pile engines up behind a slow storage. One agent a process,
// so the count is the process's.
constexpr int kMaxListings = 2;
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
  static const json::Fields<listReply>& jsonFields() {
    static const json::Fields<listReply> f{json::field("prefix", &listReply::Prefix),
                                           json::field("entries", &listReply::Entries),
                                           json::field("versioned", &listReply::Versioned)};
    return f;
  }
};

}  // namespace

const json::Fields<restoreReq>& restoreReq::jsonFields() {
  static const json::Fields<restoreReq> f{json::field("items", &restoreReq::Items),
                                          json::field("dest", &restoreReq::Dest), json::field("at", &restoreReq::At)};
  return f;
}

void uiRestoreList(WindowBackend& agent, const UIRequest& req, HttpReply& res) {
  if (!agent.localRestoreAllowed()) return uiErr(agent, res, kSwitchedOff);
  std::string prefix = req.query("prefix");
  if (prefix.empty()) prefix = "data/";
  if (!validBackupKey(prefix) || !prefix.ends_with('/')) return uiErr(agent, res, "That folder is not valid.");
  const std::int64_t at = decimalOrZero(req.query("at"));
  listingSlot slot;
  if (!slot.held())
    return uiErr(agent, res, "Other folders of the backup are still being read. Wait a moment and try again.");
  auto [rows, versioned, err] = agent.listBackup(req.ctx.child(), prefix, at);
  if (err) return uiErr(agent, res, err.message());
  uiJSON(res, 200, listReply{prefix, std::move(rows), versioned});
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
  agent.restore(RestoreParams{std::move(in.Items), std::move(dest), at, std::nullopt});
  uiOK(res);
}

}  // namespace stv
