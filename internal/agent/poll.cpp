// The poll loop: long polls while idle, short ones during a job, back-off after failures; and
// the applying of each answer beyond the server session: volumes, settings, names and commands.
#include "agent/agent.hpp"

namespace stv {

void Agent::pollLoop(const Context& stop) {
  Clock::duration delay = timing().backoffFirst;
  while (!stop.done()) {
    if (!enrolled()) {
      wake_.wait(stop, timing().notEnrolledWait);
      continue;
    }
    bool running = busy();
    Error err = pollOnce(stop, link_.session().online && !running, false);
    if (!err) {
      updater_.confirmOnce();
      // During a job the server wants progress at a steady pace; a wake-up does not shorten it.
      if (running) stop.sleepFor(timing().busyPollPause);
      delay = timing().backoffFirst;
      continue;
    }
    if (stop.done()) return;
    if (!err.isHttp()) link_.lostConnection();
    wake_.wait(stop, delay);
    if (delay < timing().backoffDoubleBelow) delay *= 2;
  }
}

Error Agent::pollOnce(const Context& ctx, bool wait, bool needCreds) {
  const Identity sentAs = identity();
  PollReq req;
  req.ConfigRev = st_->get().ConfigRev;
  req.State = agentState();
  req.Wait = wait;
  req.NeedCreds = needCreds;
  std::optional<PollAnswer> answer;
  if (auto err = link_.poll(ctx, sentAs, req, answer)) return err;
  if (!answer) return {};
  if (link_.applyAnswer(answer->resp, sentAs)) applyStored(answer->resp, sentAs);
  for (const auto& c : answer->commands) handleCommand(c.ID, c.Type, c.Params);
  return {};
}

void Agent::applyStored(const PollResp& resp, const Identity& sentAs) {
  learnVolumes(resp.FolderVolumes);

  State cur = st_->get();
  if (!resp.Config && resp.ComputerName == cur.ComputerName && resp.OrgName == cur.OrgName) return;
  std::optional<BackupConfig> config = resp.Config;
  if (config) config->Normalize();
  st_->update([&](State& s) {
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
