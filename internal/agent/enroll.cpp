// Connecting the computer to the management server with a connection code.
#include "agent/agent.hpp"

namespace stv {

Error Agent::Connect(const std::string& code) {
  // A deadline of its own: nothing else cancels an enrolment.
  Context ctx = Context::background().withTimeout(timing.enrollDeadline);
  EnrollReq req{code, agentState()};
  EnrollResp resp;
  if (auto err = call(ctx, "POST", "/api/agent/enroll", &req, &resp)) {
    return err.isHttp() ? err : Error::fail("Could not reach Stavenor. Check the internet connection and try again.");
  }
  // A new identity starts afresh: old settings, history and open files belong to the old one.
  st->update([&](State& s) {
    s = defaultState();
    s.ComputerID = resp.ComputerID;
    s.Secret = resp.Secret;
  });
  {
    std::lock_guard lk(mu);
    revoked = false;
    lastError.clear();
    creds.reset();
    blocked.clear();
    blockedText.clear();
  }
  logf.logf("connected as computer {}", resp.ComputerID);
  kick();
  return {};
}

}  // namespace stv
