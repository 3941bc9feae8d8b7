// The window's operations on the agent's state and settings.
#include "agent/window/ui_api.hpp"

#include <ctime>

#include "agent/core/version.hpp"
#include "agent/jobs/schedule.hpp"
#include "agent/machine/listdir.hpp"
#include "agent/machine/paths.hpp"
#include "agent/window/window_backend.hpp"

namespace stv {

void uiErr(const WindowBackend& agent, HttpReply& res, std::string_view message) {
  uiError(res, agent.clean(message));
}

namespace {

constexpr std::size_t kConnectBodyLimit = 4096;
constexpr std::size_t kConfigBodyLimit = 1048576;
constexpr int kNameChecks = 20;
constexpr std::size_t kPendingShown = 5;

// What the snapshot shows of the server session (read under its lock) and of the jobs (under theirs).
struct liveFields {
  SessionView session;
  JobTracker::View jobs;
};

liveFields readLive(WindowBackend& agent) { return {agent.session(), agent.jobs().view()}; }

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

const json::Fields<connectReq>& connectReq::jsonFields() {
  static const json::Fields<connectReq> f{json::field("code", &connectReq::Code)};
  return f;
}

void uiState(WindowBackend& agent, const UIRequest&, HttpReply& res) {
  // The store's lock is released before the session's is taken.
  const State s = agent.state().get();
  const liveFields live = readLive(agent);
  std::vector<std::string> pending;
  for (std::size_t i = 0; i < s.Pending.size() && i < kPendingShown; i++) pending.push_back(s.Pending[i].Path);

  json::Writer w;
  w.beginObject();
  member(w, "version", std::string(kAgentVersion));
  member(w, "os", std::string(kOSName));
  member(w, "connected", !s.ComputerID.empty());
  member(w, "revoked", live.session.revoked);
  member(w, "online", live.session.online);
  member(w, "last_error", live.session.lastError);
  member(w, "blocked", live.session.blocked);
  member(w, "blocked_text", live.session.blockedText);
  member(w, "progress", live.jobs.progress);
  member(w, "notes", live.jobs.notes);
  member(w, "org", s.OrgName);
  member(w, "computer", s.ComputerName);
  member(w, "place", s.Place);
  member(w, "config", s.Config);
  member(w, "next_run", nextRun(s, static_cast<std::int64_t>(std::time(nullptr)), LocalZone{}, agent.retryDelay()));
  member(w, "last_success", s.LastSuccess);
  member(w, "fail_count", s.FailCount);
  member(w, "history", s.History);
  member(w, "pending_count", static_cast<std::int64_t>(s.Pending.size()));
  member(w, "pending", pending);
  w.endObject();
  uiJSONText(res, 200, w.take());
}

void uiConnect(WindowBackend& agent, const UIRequest& req, HttpReply& res) {
  connectReq in;
  if (!readObject(req, kConnectBodyLimit, in)) return uiErr(agent, res, "Enter the connection code.");
  if (auto err = agent.connect(in.Code)) return uiErr(agent, res, err.message());
  // The first poll after connecting brings the computer's name; the page looks better with it.
  for (int i = 0; i < kNameChecks; i++) {
    bool named = false;
    agent.state().view([&](const State& s) { named = !s.ComputerName.empty(); });
    if (named || !req.ctx.sleepFor(agent.connectNamePause())) break;
  }
  uiOK(res);
}

void uiConfig(WindowBackend& agent, const UIRequest& req, HttpReply& res) {
  ConfigReq up;
  if (!readObject(req, kConfigBodyLimit, up.Config)) return uiErr(agent, res, "The settings could not be read.");
  agent.state().view([&](const State& s) { keepAdministratorFields(up.Config, s.Config); });
  up.Config.Normalize();
  if (up.Config.Enabled && up.Config.Folders.empty()) {
    return uiErr(agent, res, "Choose at least one drive or folder, or switch the backup off.");
  }
  for (const auto& folder : up.Config.Folders) {
    if (auto [key, err] = pathToKey(kOSName, folder); err) return uiErr(agent, res, err.message());
  }
  ConfigResp answer;
  if (auto err = agent.sendConfig(req.ctx.child(), up, answer)) {
    return uiErr(agent, res,
                 err.isHttp() ? err.message()
                              : "The settings could not be saved because Stavenor cannot be reached. Check the "
                                "internet connection and try again.");
  }
  agent.state().update([&](State& s) {
    s.Config = up.Config;
    s.ConfigRev = answer.ConfigRev;
  });
  uiOK(res);
}

void uiBackup(WindowBackend& agent, const UIRequest& req, HttpReply& res) {
  if (req.method() != "POST") return uiErr(agent, res, "bad request");
  const State s = agent.state().get();
  const liveFields live = readLive(agent);
  if (s.ComputerID.empty()) return uiErr(agent, res, "This computer is not connected to Stavenor.");
  if (s.Config.Folders.empty()) return uiErr(agent, res, "Choose what to back up first, then save.");
  if (!live.session.blocked.empty()) return uiErr(agent, res, live.session.blockedText);
  if (agent.jobs().busy()) return uiErr(agent, res, "A job is already running.");
  agent.jobs().enqueue({"backup", "manual", "", nullptr});
  uiOK(res);
}

void uiCancel(WindowBackend& agent, const UIRequest& req, HttpReply& res) {
  if (req.method() != "POST") return uiErr(agent, res, "bad request");
  agent.jobs().cancelAll();
  uiOK(res);
}

void uiFS(WindowBackend&, const UIRequest& req, HttpReply& res) {
  uiJSON(res, 200, listDir(req.query("path")));
}

}  // namespace stv
