// The window's operations on the agent's state and settings.
#include "agent/window/ui_api.hpp"

#include "agent/core/version.hpp"
#include "agent/machine/listdir.hpp"
#include "agent/machine/paths.hpp"
#include "agent/window/window_backend.hpp"

namespace stv {

// Handlers here send refusals through this and not straight to uiError, which writes the message
// exactly as given, so error text from the agent passes agent.clean first.
void uiErr(const WindowBackend& agent, HttpReply& res, std::string_view message) { uiError(res, agent.clean(message)); }

namespace {

// Limits in bytes that readObject hands to req.body; a longer body gives nullopt, and the handler
// answers with the same refusal as for malformed JSON.
constexpr std::size_t kConnectBodyLimit = 4096;
constexpr std::size_t kConfigBodyLimit = 1048576;
constexpr int kNameChecks = 20;
constexpr std::size_t kPendingShown = 5;

template <class T>
void member(json::Writer& w, std::string_view key, const T& value) {
  w.key(key);
  json::put(w, value);
}

// The progress record with the files found so far, which only the window is given.
void progressMember(json::Writer& w, const std::optional<Progress>& p) {
  w.key("progress");
  if (!p) return w.null();
  std::string text = json::encode(*p);
  // The text ends in the object's closing brace, so inserting one place before the end adds a last
  // member: {"a":1} with 7 files becomes {"a":1,"total_files":7}. The leading comma relies on
  // Progress encoding at least one member of its own.
  text.insert(text.size() - 1, ",\"total_files\":" + std::to_string(p->TotalFiles));
  w.raw(text);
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
  // Only the first kPendingShown paths are sent, while pending_count below carries the full
  // number: 12 waiting files give 5 paths and a count of 12.
  for (std::size_t i = 0; i < s.Pending.size() && i < kPendingShown; i++) pending.push_back(s.Pending[i].Path);
  // The page polls this every few seconds: a job's problems come from /api/job when it is opened.
  std::vector<LocalJob> history = s.History;
  for (auto& job : history) job.Problems.clear();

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
  progressMember(w, snap.progress);
  member(w, "notes", snap.notes);
  member(w, "org", s.OrgName);
  member(w, "computer", s.ComputerName);
  member(w, "place", s.Place);
  member(w, "config", s.Config);
  member(w, "next_run", snap.nextRun);
  member(w, "last_success", s.LastSuccess);
  member(w, "fail_count", s.FailCount);
  member(w, "history", history);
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
    // Stops at the first name seen or when sleepFor returns false, otherwise after kNameChecks
    // pauses. The connection has already succeeded, so a name that never arrives still ends in
    // uiOK.
    if (!agent.snapshot().state.ComputerName.empty() || !req.ctx.sleepFor(agent.connectNamePause())) break;
  }
  uiOK(res);
}

void uiConfig(WindowBackend& agent, const UIRequest& req, HttpReply& res) {
  BackupConfig posted;
  if (!readObject(req, kConfigBodyLimit, posted)) return uiErr(agent, res, "The settings could not be read.");
  // Normalizing comes before the checks so that they test the same values saveSettings receives.
  posted.Normalize();
  if (posted.Enabled && posted.Folders.empty()) {
    return uiErr(agent, res, "Choose at least one drive or folder, or switch the backup off.");
  }
  for (const auto& folder : posted.Folders) {
    // The key is discarded: the conversion serves as a check of the path, and the first folder
    // that fails refuses the whole post with nothing saved.
    if (auto [key, err] = pathToKey(kOSName, folder); err) return uiErr(agent, res, err.message());
  }
  if (auto err = agent.saveSettings(req.ctx.child(), posted)) {
    // An HTTP error shows its own message; any other failure is reported as a connection problem.
    return uiErr(agent, res,
                 err.isHttp() ? err.message()
                              : "The settings could not be saved because Stavenor cannot be reached. Check the "
                                "internet connection and try again.");
  }
  uiOK(res);
}

void uiBackup(WindowBackend& agent, const UIRequest& req, HttpReply& res) {
  // uiGuard lets GET through without comparing Origin, so a handler that changes something must
  // refuse GET itself. uiConnect and uiConfig get the same check from readObject.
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

void uiJob(WindowBackend& agent, const UIRequest& req, HttpReply& res) {
  const std::string id = req.query("id");
  const WindowSnapshot snap = agent.snapshot();
  for (const auto& job : snap.state.History) {
    // An empty id matches nothing, even an entry whose own ID is empty.
    if (id.empty() || job.ID != id) continue;
    json::Writer w;
    w.beginObject();
    member(w, "id", job.ID);
    member(w, "problems", job.Problems);
    member(w, "problem_count", job.ProblemCount);
    w.endObject();
    return uiJSONText(res, 200, w.take());
  }
  uiErr(agent, res, "This job is no longer in the history.");
}

}  // namespace stv
