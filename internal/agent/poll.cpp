// The poll loop: long polls while idle, short ones during a job, back-off after failures; and
// the applying of each answer.
#include <algorithm>

#include "agent/agent.hpp"

namespace stv {

namespace {

// The answer with its command list apart: one malformed command must not spoil the others.
struct PollAnswer {
  PollResp resp;
  std::vector<Command> commands;
};

const json::Value* commandList(const json::Value& doc) {
  if (auto it = doc.find("commands"); it != doc.end()) return &*it;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (json::equalFoldAscii(it.key(), "commands")) return &*it;
  }
  return nullptr;
}

Error readAnswer(json::Value doc, PollAnswer& out) {
  if (!doc.is_object()) return Error::fail("poll answer is not an object");
  if (const json::Value* list = commandList(doc)) {
    if (!list->is_array() && !list->is_null()) return Error::fail("poll answer has no command list");
    for (const auto& item : list->is_array() ? *list : json::Value::array()) {
      Command c;
      if (item.is_object() && !json::decodeValue(item, c)) out.commands.push_back(std::move(c));
    }
  }
  for (auto it = doc.begin(); it != doc.end();) {
    it = json::equalFoldAscii(it.key(), "commands") ? doc.erase(it) : std::next(it);
  }
  return json::decodeValue(doc, out.resp);
}

}  // namespace

void Agent::pollLoop(const Context& stop) {
  Clock::duration delay = timing.backoffFirst;
  while (!stop.done()) {
    if (!enrolled()) {
      wake.wait(stop, timing.notEnrolledWait);
      continue;
    }
    bool running = busy();
    bool isOnline;
    {
      std::lock_guard lk(mu);
      isOnline = online;
    }
    Error err = pollOnce(stop, isOnline && !running, false);
    if (!err) {
      // During a job the server wants progress at a steady pace; a wake-up does not shorten it.
      if (running) stop.sleepFor(timing.busyPollPause);
      delay = timing.backoffFirst;
      continue;
    }
    if (stop.done()) return;
    if (!err.isHttp()) {
      std::lock_guard lk(mu);
      online = false;
      lastError = "No connection to Stavenor. Trying again.";
    }
    wake.wait(stop, delay);
    if (delay < timing.backoffDoubleBelow) delay *= 2;
  }
}

Error Agent::pollOnce(const Context& ctx, bool wait, bool needCreds) {
  const Identity sentAs = identity();
  PollReq req;
  req.ConfigRev = st->get().ConfigRev;
  req.State = agentState();
  req.Wait = wait;
  req.NeedCreds = needCreds;
  json::Value doc;
  Error err = call(ctx, "POST", "/api/agent/poll", &req, &doc);
  // A long poll may outlast a new connection: its answer belongs to the computer it was sent for.
  if (identity() != sentAs) return {};
  if (err) {
    applyRefusal(err, sentAs);
    return err;
  }
  PollAnswer answer;
  if (auto readErr = readAnswer(std::move(doc), answer)) return readErr;
  applyAnswer(answer.resp, sentAs);
  for (const auto& c : answer.commands) handleCommand(c.ID, c.Type, c.Params);
  return {};
}

void Agent::applyRefusal(const Error& err, const Identity& sentAs) {
  if (!err.isHttp()) return;
  if (err.status() == 403) {
    std::lock_guard lk(mu);
    if (identity() != sentAs) return;
    blocked = "refused";
    blockedText = err.message();
    creds.reset();
    if (cancelJob) cancelJob();
  } else if (err.status() == 410) {
    bool forgotten = false;
    st->update([&](State& s) {
      if (identityOf(s) != sentAs) return;
      s.ComputerID.clear();
      s.Secret.clear();
      forgotten = true;
    });
    if (!forgotten) return;
    {
      std::lock_guard lk(mu);
      if (identity() != Identity{}) return;  // connected again meanwhile
      revoked = true;
      online = false;
      creds.reset();
      if (cancelJob) cancelJob();
    }
    logf.logf("disconnected by the server: {}", err.message());
  }
}

void Agent::applyAnswer(const PollResp& resp, const Identity& sentAs) {
  {
    std::lock_guard lk(mu);
    if (identity() != sentAs) return;
    online = true;
    lastError.clear();
    blocked = resp.Blocked;
    blockedText = resp.BlockedText;
    if (resp.Storage) {
      creds = std::make_shared<const Storage>(*resp.Storage);
    } else if (creds && !resp.Prefix.empty() && resp.Prefix != creds->Prefix) {
      creds.reset();
    }
  }
  learnVolumes(resp.FolderVolumes);

  State cur = st->get();
  if (!resp.Config && resp.ComputerName == cur.ComputerName && resp.OrgName == cur.OrgName) return;
  std::optional<BackupConfig> config = resp.Config;
  if (config) config->Normalize();
  st->update([&](State& s) {
    if (identityOf(s) != sentAs) return;
    s.ComputerName = resp.ComputerName;
    s.OrgName = resp.OrgName;
    if (config) {
      s.Config = *config;
      s.ConfigRev = resp.ConfigRev;
      s.Place = resp.Place;
    }
  });
}

}  // namespace stv
