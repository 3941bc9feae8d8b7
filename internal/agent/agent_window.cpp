#include "agent/agent_window.hpp"

#include <ctime>
#include <memory>

#include "agent/jobs/schedule.hpp"

namespace stv {

namespace {

// The page sets what is backed up and when; these only the administrator sets, so the stored ones
// are sent whatever was posted for them (the server stays the authority).
void keepAdministratorFields(BackupConfig& posted, const BackupConfig& stored) {
  posted.Excludes = stored.Excludes;
  posted.BwLimitKbps = stored.BwLimitKbps;
  posted.AllowLocalRestore = stored.AllowLocalRestore;
}

}  // namespace

WindowSnapshot AgentWindow::snapshot() const {
  WindowSnapshot snap;
  // The store's lock is released before the session's is taken.
  snap.state = p_.state().get();
  snap.state.Secret.clear();
  const Session s = p_.link().session();
  snap.session = {s.revoked, s.online, s.lastError, s.blocked, s.blockedText};
  JobTracker::View jobs = p_.jobs().view();
  snap.progress = std::move(jobs.progress);
  snap.notes = std::move(jobs.notes);
  snap.nextRun =
      nextRun(snap.state, static_cast<std::int64_t>(std::time(nullptr)), LocalZone{}, p_.settings().retryDelay);
  return snap;
}

Error AgentWindow::saveSettings(const Context& ctx, const BackupConfig& posted) {
  const Identity sentAs = p_.link().identity();
  ConfigReq up{posted};
  keepAdministratorFields(up.Config, p_.storedSettings().config());
  up.Config.Normalize();
  ConfigResp answer;
  if (auto err = p_.link().call(ctx, "POST", "/api/agent/config", &up, &answer)) return err;
  // Settings accepted for a computer that has been connected anew since are not this one's.
  p_.storedSettings().applyFromWindow(up.Config, answer.ConfigRev, sentAs);
  return {};
}

Error AgentWindow::startBackup() {
  const State s = p_.state().get();
  const Session session = p_.link().session();
  if (s.ComputerID.empty()) return Error::fail("This computer is not connected to Stavenor.");
  if (s.Config.Folders.empty()) return Error::fail("Choose what to back up first, then save.");
  if (!session.blocked.empty()) return Error::fail(session.blockedText);
  if (p_.jobs().busy()) return Error::fail("A job is already running.");
  p_.jobs().enqueue({JobKind::Backup, Trigger::Manual, "", nullptr});
  return {};
}

void AgentWindow::restore(RestoreParams params) {
  p_.jobs().enqueue({JobKind::Restore, Trigger::Manual, "", std::make_shared<const RestoreParams>(std::move(params))});
}

}  // namespace stv
