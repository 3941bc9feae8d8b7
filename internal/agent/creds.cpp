// Temporary storage credentials: the held ones when good enough, else a refresh poll.
#include <ctime>

#include "agent/agent.hpp"
#include "agent/server/creds.hpp"

namespace stv {

std::pair<Storage, Error> Agent::freshCreds(const Context& ctx) {
  {
    const Session held = link_.session();
    // A blocked agent polls anyway, to learn whether the block was lifted.
    if (freshForWriting(held.creds.get(), std::time(nullptr)) && held.blocked.empty()) return {*held.creds, {}};
  }
  if (auto err = pollOnce(ctx.withTimeout(timing().refreshPollDeadline), false, true)) {
    return {{}, err.isHttp() ? err : Error::fail("No connection to Stavenor.")};
  }
  const Session s = link_.session();
  if (!s.blocked.empty()) return {{}, Error::fail(s.blockedText)};
  if (s.creds) return {*s.creds, {}};
  return {{}, Error::fail("Cloud storage is not ready yet.")};
}

std::pair<Storage, Error> Agent::readCreds(const Context& ctx) {
  {
    const Session held = link_.session();
    if (usableForReading(held.creds.get(), std::time(nullptr))) return {*held.creds, {}};
  }
  if (auto err = pollOnce(ctx.withTimeout(timing().refreshPollDeadline), false, true)) {
    return {{}, err.isHttp() ? err : Error::fail("No connection to Stavenor.")};
  }
  const Session s = link_.session();
  if (s.creds) return {*s.creds, {}};
  if (!s.blockedText.empty()) return {{}, Error::fail(s.blockedText)};
  return {{}, Error::fail("The backup cannot be reached right now.")};
}

}  // namespace stv
