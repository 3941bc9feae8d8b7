// Temporary storage credentials: the held ones when good enough, else a refresh poll.
#include <ctime>

#include "agent/server/creds.hpp"
#include "agent/transfer/job_runner.hpp"

namespace stv {

// Credentials end at a moment of the server's clock: judged by it, a clock that is off neither
// keeps using expired ones nor throws away good ones.
std::int64_t JobRunner::serverNow(const Context& ctx) const { return ctx.unixNow() - link_.clockAhead().value_or(0); }

Error JobRunner::refreshCreds(const Context& ctx) {
  auto err = refresh_(ctx.withTimeout(timing_.refreshPollDeadline));
  if (err && !err.isHttp()) return Error::fail("No connection to Stavenor.").because(std::move(err));
  return err;
}

std::pair<Storage, Error> JobRunner::freshCreds(const Context& ctx) {
  {
    const Session held = link_.session();
    // A blocked agent polls anyway, to learn whether the block was lifted.
    if (freshForWriting(held.creds.get(), serverNow(ctx)) && held.blocked.empty()) return {*held.creds, {}};
  }
  if (auto err = refreshCreds(ctx)) return {{}, err};
  const Session s = link_.session();
  if (!s.blocked.empty()) return {{}, Error::fail(s.blockedText)};
  if (s.creds) return {*s.creds, {}};
  return {{}, Error::fail("Cloud storage is not ready yet.")};
}

std::pair<Storage, Error> JobRunner::readCreds(const Context& ctx) {
  {
    const Session held = link_.session();
    if (usableForReading(held.creds.get(), serverNow(ctx))) return {*held.creds, {}};
  }
  if (auto err = refreshCreds(ctx)) return {{}, err};
  const Session s = link_.session();
  if (s.creds) return {*s.creds, {}};
  if (!s.blockedText.empty()) return {{}, Error::fail(s.blockedText)};
  return {{}, Error::fail("The backup cannot be reached right now.")};
}

}  // namespace stv
