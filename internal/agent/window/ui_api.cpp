// The window's operations on the agent's state and settings.
#include "agent/window/ui_api.hpp"

#include "agent/core/version.hpp"
#include "agent/machine/listdir.hpp"
#include "agent/machine/paths.hpp"
#include "agent/window/window_backend.hpp"

namespace stv {

void uiErr(const WindowBackend& agent, HttpReply& res, std::string_view message) { uiError(res, agent.clean(message)); }

namespace {

constexpr std::size_t kConnectBodyLimit = 4096;
constexpr std::size_t kConfigBodyLimit = 1048576;
constexpr int kNameChecks = 20;
constexpr std::size_t kPendingShown = 5;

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
  const WindowSnapshot snap = agent.snapshot();
  const State& s = snap.state;
  std::vector<std::string> pending;
  for (std::size_t i = 0; i < s.Pending.size() && i < kPendingShown; i++) pending.push_back(s.Pending[i].Path);

  json::Writer w;
  w.beginObject();
  member(w, "version", std::string(kAgentVersion));
  member(w, "os", std::string(kOSName));
  member(w, "connected", !s.ComputerID.empty());
  member(w, "revoked", snap.session.revoked);
  member(w, "online", snap.session.online);
  member(w, "last_error", snap.session.lastError);
  member(w, "blocked", snap.session.blocked);
  member(w, "blocked_text", snap.session.blockedText);
  member(w, "progress", snap.progress);
  member(w, "notes", snap.notes);
  member(w, "org", s.OrgName);
  member(w, "computer", s.ComputerName);
  member(w, "place", s.Place);
  member(w, "config", s.Config);
  member(w, "next_run", snap.nextRun);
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
    if (!agent.snapshot().state.ComputerName.empty() || !req.ctx.sleepFor(agent.connectNamePause())) break;
  }
  uiOK(res);
}

void uiConfig(WindowBackend& agent, const UIRequest& req, HttpReply& res) {
  BackupConfig posted;
  if (!readObject(req, kConfigBodyLimit, posted)) return uiErr(agent, res, "The settings could not be read.");
  posted.Normalize();
  if (posted.Enabled && posted.Folders.empty()) {
    return uiErr(agent, res, "Choose at least one drive or folder, or switch the backup off.");
  }
  for (const auto& folder : posted.Folders) {
    if (auto [key, err] = pathToKey(kOSName, folder); err) return uiErr(agent, res, err.message());
  }
  if (auto err = agent.saveSettings(req.ctx.child(), posted)) {
    return uiErr(agent, res,
                 err.isHttp() ? err.message()
                              : "The settings could not be saved because Stavenor cannot be reached. Check the "
                                "internet connection and try again.");
  }
  uiOK(res);
}

void uiBackup(WindowBackend& agent, const UIRequest& req, HttpReply& res) {
  if (req.method() != "POST") return uiErr(agent, res, "bad request");
  if (auto err = agent.startBackup()) return uiErr(agent, res, err.message());
  uiOK(res);
}

void uiCancel(WindowBackend& agent, const UIRequest& req, HttpReply& res) {
  if (req.method() != "POST") return uiErr(agent, res, "bad request");
  agent.cancel();
  uiOK(res);
}

void uiFS(WindowBackend&, const UIRequest& req, HttpReply& res) { uiJSON(res, 200, listDir(req.query("path"))); }

}  // namespace stv
