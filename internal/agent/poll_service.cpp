#include "agent/poll_service.hpp"

#include "agent/machine/fs_unix.hpp"
#include "agent/server/poll_pace.hpp"
#include "agent/server/reach_log.hpp"

namespace stv {

namespace {

// How often a caller waiting for credentials looks whether its own context has ended.
constexpr auto kCredsWaitSlice = std::chrono::milliseconds(100);

}  // namespace

void PollService::start(const Context& stop) {
  thread_.start("stv-poll", stop, [this](const Context& s) { loop(s); });
}

void PollService::stop() { thread_.stop(); }

Error PollService::connect(const std::string& code) {
  // A deadline of its own: nothing else cancels an enrolment.
  Context ctx = Context::background().withTimeout(p_.timing.enrollDeadline);
  if (auto err = p_.link.enroll(ctx, EnrollReq{code, p_.self.describe()})) return err;
  p_.wake.kick();
  return {};
}

std::pair<Context, std::uint64_t> PollService::newRound(const Context& stop) {
  MutexLock lk(mu_);
  round_ = stop.child();
  roundServesCreds_ = credsAsked_ > credsServed_;
  return {*round_, roundServesCreds_ ? credsAsked_ : 0};
}

void PollService::credsServed(std::uint64_t request, const Error& err) {
  MutexLock lk(mu_);
  if (request > credsServed_) credsServed_ = request;
  credsError_ = err;
  served_.notifyAll();
}

void PollService::pause(const Context& round, Clock::duration d, bool wakeable) {
  if (wakeable) {
    p_.wake.wait(round, d);
  } else {
    round.sleepFor(d);
  }
}

void PollService::loop(const Context& stop) {
  PollPace pace(p_.timing, p_.randomUnit);
  ReachLog reach(p_.log);
  if (p_.settings.service) {
    newRound(stop).first.sleepFor(pace.atStart());
    if (stop.done()) return;
  }
  while (!stop.done()) {
    const auto [round, credsRequest] = newRound(stop);
    const bool wantCreds = credsRequest != 0;
    if (!wantCreds && !p_.link.enrolled()) {
      p_.wake.wait(round, p_.timing.notEnrolledWait);
      continue;
    }
    const bool running = p_.jobs.busy();
    const bool held = !wantCreds && p_.link.session().online && !running;
    const Clock::time_point began = round.now();
    bool carried = false;
    Error err = pollOnce(round, held, wantCreds, &carried);
    if (wantCreds) credsServed(credsRequest, err);
    if (stop.done()) return;
    // A held poll cut short because a job wants credentials: that poll comes next.
    if (err && round.done()) continue;
    if (!err) {
      reach.answered();
      p_.updater.confirmOnce();
      if (p_.link.hasUnsentReports()) p_.link.sendUnsentReports(round.withTimeout(p_.timing.reportBudget));
      // During a job the server wants progress at a steady pace; a wake-up does not shorten it, unless
      // the job has ended (its end kicks the loop): the computer is then free for the next command.
      if (running) {
        const Clock::time_point until = round.now() + p_.timing.busyPollPause;
        while (p_.jobs.busy() && !round.done() && round.now() < until) p_.wake.wait(round, until - round.now());
        continue;
      }
      const Clock::duration wait = pace.afterAnswer(round.now() - began, held, carried);
      // The floor holds against wake-ups too; a longer wait is a back-off, which one cuts short.
      pause(round, wait, wait > p_.timing.pollFloor);
      continue;
    }
    reach.failed(err);
    if (!err.isHttp()) p_.link.lostConnection();
    if (err.retryAfter()) {
      pause(round, pace.afterFailure(err.retryAfter()), false);
    } else {
      pause(round, pace.afterFailure(std::nullopt), true);
    }
  }
}

Error PollService::fetchCreds(const Context& ctx) {
  MutexLock lk(mu_);
  const std::uint64_t request = ++credsAsked_;
  if (round_ && !roundServesCreds_) {
    const Context cut = *round_;
    // Outside the lock: cancelling runs the poll's own callbacks.
    lk.unlock();
    cut.cancel();
    lk.lock();
  }
  while (credsServed_ < request) {
    if (ctx.done()) return Error::fail("cancelled");
    served_.waitUntil(mu_, Clock::now() + kCredsWaitSlice);
  }
  return credsError_;
}

Error PollService::pollOnce(const Context& ctx, bool wait, bool needCreds, bool* carried) {
  const Identity sentAs = p_.link.identity();
  PollReq req;
  req.ConfigRev = p_.stored.configRev();
  req.State = p_.self.describe();
  req.Wait = wait;
  req.NeedCreds = needCreds;
  req.ReceivedCommands = p_.link.receivedCommands();
  std::optional<PollAnswer> answer;
  if (auto err = p_.link.poll(ctx, sentAs, req, answer)) return err;
  if (!answer) return {};
  if (carried) *carried = !answer->commands.empty() || answer->resp.Config.has_value();
  if (p_.link.applyAnswer(answer->resp, sentAs)) {
    const PollResp& resp = answer->resp;
    p_.stored.applyFromServer(resp, sentAs, resp.FolderVolumes.empty() ? std::vector<Volume>{} : listVolumes());
  }
  for (const auto& c : answer->commands) {
    if (p_.link.firstReceipt(c.ID)) p_.commands.handle(c.ID, c.Type, c.Params);
  }
  return {};
}

}  // namespace stv
