// The window's operations on the agent's state and settings.
#include "agent/ui_api.hpp"

#include <ctime>

#include "agent/agent.hpp"
#include "agent/jobs/schedule.hpp"
#include "agent/machine/listdir.hpp"
#include "agent/machine/paths.hpp"

namespace stv {

void uiErr(const Agent& agent, httplib::Response& res, std::string_view message) {
  uiError(res, agent.engine().clean(message));
}

namespace {

constexpr std::size_t kConnectBodyLimit = 4096;
constexpr std::size_t kConfigBodyLimit = 1048576;
constexpr int kNameChecks = 20;
constexpr std::size_t kPendingShown = 5;

// What the snapshot shows of the server session (read under its lock) and of the jobs (under theirs).
struct liveFields {
  bool revoked = false;
  bool online = false;
  std::string lastError, blocked, blockedText;
  JobTracker::View jobs;
};

// The session is taken as a copy, so its strings can be moved out, and the jobs are read only
// after that copy is gone. The two halves may therefore stem from slightly different moments.
liveFields readLive(const Agent& a) {
  liveFields live;
  {
    Session s = a.link().session();
    live = {s.revoked, s.online, std::move(s.lastError), std::move(s.blocked), std::move(s.blockedText), {}};
  }
  live.jobs = a.jobs().view();
  return live;
}

// The page sets what is backed up and when; these only the administrator sets, so the stored ones
// are sent whatever was posted for them (the server stays the authority).
void keepAdministratorFields(BackupConfig& posted, const BackupConfig& stored) {
  posted.Excludes = stored.Excludes;
  posted.BwLimitKbps = stored.BwLimitKbps;
  posted.AllowLocalRestore = stored.AllowLocalRestore;
}

template <class T>
void member(json::Writer& w, std::string_view key, const T& value) {
  w.key(key);
  json::put(w, value);
}

}  // namespace

// The table is built on the first call and shared by later ones; the language makes that first
// initialisation thread-safe.
const json::Fields<connectReq>& connectReq::jsonFields() {
  static const json::Fields<connectReq> f{json::field("code", &connectReq::Code)};
  return f;
}

void uiState(Agent& a, const UIRequest&, httplib::Response& res) {
  // The store's lock is released before the agent's mutex is taken.
  const State s = a.st->get();
  const liveFields live = readLive(a);
  std::vector<std::string> pending;
  // The list stops at kPendingShown paths while pending_count below gives the full number: with 12
  // files waiting, the page gets 5 paths and the count 12.
  for (std::size_t i = 0; i < s.Pending.size() && i < kPendingShown; i++) pending.push_back(s.Pending[i].Path);

  json::Writer w;
  w.beginObject();
  member(w, "version", std::string(kAgentVersion));
  member(w, "os", std::string(kOSName));
  // Being connected means holding a computer ID in the stored state; whether the server is reached
  // at the moment is told apart by "online", which comes from the session.
  member(w, "connected", !s.ComputerID.empty());
  member(w, "revoked", live.revoked);
  member(w, "online", live.online);
  member(w, "last_error", live.lastError);
  member(w, "blocked", live.blocked);
  member(w, "blocked_text", live.blockedText);
  member(w, "progress", live.jobs.progress);
  member(w, "notes", live.jobs.notes);
  member(w, "org", s.OrgName);
  member(w, "computer", s.ComputerName);
  member(w, "place", s.Place);
  member(w, "config", s.Config);
  member(w, "next_run", nextRun(s, static_cast<std::int64_t>(std::time(nullptr)), LocalZone{}, a.settings.retryDelay));
  member(w, "last_success", s.LastSuccess);
  member(w, "fail_count", s.FailCount);
  member(w, "history", s.History);
  member(w, "pending_count", static_cast<std::int64_t>(s.Pending.size()));
  member(w, "pending", pending);
  w.endObject();
  uiJSONText(res, 200, w.take());
}

void uiConnect(Agent& a, const UIRequest& req, httplib::Response& res) {
  connectReq in;
  if (!readObject(req, kConnectBodyLimit, in)) return uiErr(a, res, "Enter the connection code.");
  if (auto err = a.Connect(in.Code)) return uiErr(a, res, err.message());
  // The first poll after connecting brings the computer's name; the page looks better with it.
  for (int i = 0; i < kNameChecks; i++) {
    bool named = false;
    a.st->view([&](const State& s) { named = !s.ComputerName.empty(); });
    // The wait ends at the first stored name, when sleepFor returns false, or after kNameChecks
    // rounds. The answer is OK in each case, because the connection itself has already succeeded.
    if (named || !req.ctx.sleepFor(a.timing.connectNamePause)) break;
  }
  uiOK(res);
}

// The order matters: the administrator's fields are put back, the result is normalised and
// checked, the server is asked, and only after it accepts is the local state changed. A refusal at
// any step leaves the stored settings as they were.
void uiConfig(Agent& a, const UIRequest& req, httplib::Response& res) {
  ConfigReq up;
  if (!readObject(req, kConfigBodyLimit, up.Config)) return uiErr(a, res, "The settings could not be read.");
  a.st->view([&](const State& s) { keepAdministratorFields(up.Config, s.Config); });
  up.Config.Normalize();
  // An empty folder list is refused only while the backup is on, so the page can still save a
  // switched-off backup with nothing chosen.
  if (up.Config.Enabled && up.Config.Folders.empty()) {
    return uiErr(a, res, "Choose at least one drive or folder, or switch the backup off.");
  }
  for (const auto& folder : up.Config.Folders) {
    // The key is not used; the conversion serves as a test that the folder can be named in the
    // backup. The first folder that fails refuses the whole request.
    if (auto [key, err] = pathToKey(kOSName, folder); err) return uiErr(a, res, err.message());
  }
  ConfigResp answer;
  if (auto err = a.call(req.ctx.child(), "POST", "/api/agent/config", &up, &answer)) {
    // An HTTP error means that the server answered, so its own text is shown; any other error gets
    // the fixed connection message.
    return uiErr(a, res,
                 err.isHttp() ? err.message()
                              : "The settings could not be saved because Stavenor cannot be reached. Check the "
                                "internet connection and try again.");
  }
  // The settings and the revision the server gave them are stored in one update, so they stay a
  // pair.
  a.st->update([&](State& s) {
    s.Config = up.Config;
    s.ConfigRev = answer.ConfigRev;
  });
  uiOK(res);
}

// Only queues the job, so OK means that the request was accepted, not that the backup has
// finished. The checks run from the most basic condition onward, and the first that fails supplies
// the message.
void uiBackup(Agent& a, const UIRequest& req, httplib::Response& res) {
  if (req.method() != "POST") return uiErr(a, res, "bad request");
  const State s = a.st->get();
  const liveFields live = readLive(a);
  if (s.ComputerID.empty()) return uiErr(a, res, "This computer is not connected to Stavenor.");
  if (s.Config.Folders.empty()) return uiErr(a, res, "Choose what to back up first, then save.");
  if (!live.blocked.empty()) return uiErr(a, res, live.blockedText);
  if (a.busy()) return uiErr(a, res, "A job is already running.");
  a.enqueue("backup", "manual", "", nullptr);
  uiOK(res);
}

// The answer is OK even when there was no job to cancel.
void uiCancel(Agent& a, const UIRequest& req, httplib::Response& res) {
  if (req.method() != "POST") return uiErr(a, res, "bad request");
  a.jobs().cancelAll();
  uiOK(res);
}

void uiFS(Agent&, const UIRequest& req, httplib::Response& res) { uiJSON(res, 200, listDir(req.query("path"))); }

}  // namespace stv
