// The poll loop: long polls while idle, short ones during a job, back-off after failures; and
// the applying of each answer.
#include <algorithm>

#include "agent/agent.hpp"
#include "agent/server/poll_answer.hpp"

namespace stv {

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
      confirmTrialOnce();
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
  if (auto readErr = readPollAnswer(std::move(doc), answer)) return readErr;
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
    // Still under mu: a job that asks for credentials after this finds them dropped.
    jobs_.cancelAll();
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
      jobs_.cancelAll();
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
