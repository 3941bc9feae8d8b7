// The poll loop: long polls while idle, short ones during a job, paced by PollPace; and
// the applying of each answer beyond the server session: volumes, settings, names and commands.
#include "agent/agent.hpp"
#include "agent/server/reach_log.hpp"

namespace stv {

void Agent::pollLoop(const Context& stop) {
  PollPace pace(timing(), options_.randomUnit);
  ReachLog reach(logf_);
  if (settings().service && !stop.sleepFor(pace.atStart())) return;
  while (!stop.done()) {
    if (!enrolled()) {
      wake_.wait(stop, timing().notEnrolledWait);
      continue;
    }
    const bool running = busy();
    const bool held = link_.session().online && !running;
    const Clock::time_point began = Clock::now();
    bool carried = false;
    Error err = pollOnce(stop, held, false, &carried);
    if (!err) {
      reach.answered();
      updater_.confirmOnce();
      if (link_.hasUnsentReports()) link_.sendUnsentReports(stop.withTimeout(timing().reportBudget));
      // During a job the server wants progress at a steady pace; a wake-up does not shorten it.
      if (running) {
        stop.sleepFor(timing().busyPollPause);
        continue;
      }
      const Clock::duration wait = pace.afterAnswer(Clock::now() - began, held, carried);
      // The floor holds against wake-ups too; a longer wait is a back-off, which one cuts short.
      if (wait <= timing().pollFloor) {
        stop.sleepFor(wait);
      } else {
        wake_.wait(stop, wait);
      }
      continue;
    }
    if (stop.done()) return;
    reach.failed(err);
    if (!err.isHttp()) link_.lostConnection();
    if (err.retryAfter()) {
      stop.sleepFor(pace.afterFailure(err.retryAfter()));
    } else {
      wake_.wait(stop, pace.afterFailure(std::nullopt));
    }
  }
}

Error Agent::pollOnce(const Context& ctx, bool wait, bool needCreds, bool* carried) {
  const Identity sentAs = identity();
  PollReq req;
  req.ConfigRev = st_->get().ConfigRev;
  req.State = agentState();
  req.Wait = wait;
  req.NeedCreds = needCreds;
  req.ReceivedCommands = link_.receivedCommands();
  std::optional<PollAnswer> answer;
  if (auto err = link_.poll(ctx, sentAs, req, answer)) return err;
  if (!answer) return {};
  if (carried) *carried = !answer->commands.empty() || answer->resp.Config.has_value();
  if (link_.applyAnswer(answer->resp, sentAs)) applyStored(answer->resp, sentAs);
  for (const auto& c : answer->commands) {
    if (link_.firstReceipt(c.ID)) handleCommand(c.ID, c.Type, c.Params);
  }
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
