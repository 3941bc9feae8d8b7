// Whether held storage credentials are good enough for the work at hand.
#include "agent/server/creds.hpp"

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

}  // namespace stv
