// Temporary storage credentials: the held ones when good enough, else a refresh poll.
#include "agent/creds.hpp"

#include <ctime>

#include "agent/agent.hpp"

namespace stv {

namespace {
inline constexpr std::int64_t kWriteMargin = 3600;
inline constexpr std::int64_t kReadMargin = 1800;
}  // namespace

// Compared without subtraction: the server's expiry may be any 64-bit value.
bool freshForWriting(const Storage* c, std::int64_t now) {
  return c && !c->ReadOnly && (c->ExpiresAt == 0 || c->ExpiresAt > now + kWriteMargin);
}

bool usableForReading(const Storage* c, std::int64_t now) {
  return c && (c->ExpiresAt == 0 || c->ExpiresAt > now + kReadMargin);
}

std::pair<Storage, Error> Agent::freshCreds(const Context& ctx) {
  {
    std::lock_guard lk(mu);
    // A blocked agent polls anyway, to learn whether the block was lifted.
    if (freshForWriting(creds.get(), std::time(nullptr)) && blocked.empty()) return {*creds, {}};
  }
  if (auto err = pollOnce(ctx.withTimeout(timing.refreshPollDeadline), false, true)) {
    return {{}, err.isHttp() ? err : Error::fail("No connection to Stavenor.")};
  }
  std::lock_guard lk(mu);
  if (!blocked.empty()) return {{}, Error::fail(blockedText)};
  if (creds) return {*creds, {}};
  return {{}, Error::fail("Cloud storage is not ready yet.")};
}

std::pair<Storage, Error> Agent::readCreds(const Context& ctx) {
  {
    std::lock_guard lk(mu);
    if (usableForReading(creds.get(), std::time(nullptr))) return {*creds, {}};
  }
  if (auto err = pollOnce(ctx.withTimeout(timing.refreshPollDeadline), false, true)) {
    return {{}, err.isHttp() ? err : Error::fail("No connection to Stavenor.")};
  }
  std::lock_guard lk(mu);
  if (creds) return {*creds, {}};
  if (!blockedText.empty()) return {{}, Error::fail(blockedText)};
  return {{}, Error::fail("The backup cannot be reached right now.")};
}

}  // namespace stv
