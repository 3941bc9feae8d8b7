// Connecting the computer to the management server with a connection code.
#include "agent/agent.hpp"

namespace stv {

Error Agent::Connect(const std::string& code) {
  // A deadline of its own: nothing else cancels an enrolment.
  Context ctx = Context::background().withTimeout(timing().enrollDeadline);
  if (auto err = link_.enroll(ctx, EnrollReq{code, agentState()})) return err;
  kick();
  return {};
}

}  // namespace stv
