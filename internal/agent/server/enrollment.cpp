// Connecting the computer to the management server with a connection code.
#include <algorithm>

#include "agent/server/server_link.hpp"

namespace stv {

namespace {

inline constexpr std::size_t kMaxIdentityBytes = 1024;

// The identity goes into a request header and the log: a control character could add a header or
// forge a log line.
bool plausibleIdentity(const std::string& part) {
  if (part.size() > kMaxIdentityBytes) return false;
  return std::none_of(part.begin(), part.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

}  // namespace

Error ServerLink::enroll(const Context& ctx, const EnrollReq& req) {
  EnrollResp resp;
  const char* unreachable = "Could not reach Stavenor. Check the internet connection and try again.";
  // The window shows only the sentence; the log keeps why. The code goes in the body, never in the
  // address, so curl's account holds none of it.
  auto failed = [&](Error why) {
    log_.logf("enrolment failed: {}", why.detail());
    return Error::fail(unreachable).because(std::move(why));
  };
  std::string answer;
  if (auto err = exchange(ctx, "POST", "/api/agent/enroll", json::encode(req), answer)) {
    return err.isHttp() ? err : failed(std::move(err));
  }
  // The decoder's account quotes what it read, which may be the secret: it stays out of the cause.
  if (json::decode(answer, resp)) return failed(Error::fail("the answer could not be read"));
  if (!plausibleIdentity(resp.ComputerID) || !plausibleIdentity(resp.Secret)) {
    log_.logf("enrolment answer refused: unusable computer identity");
    return Error::fail(unreachable).because("the answer's computer identity is unusable");
  }
  // A new identity starts afresh: old settings, history and open files belong to the old one.
  st_.update([&](State& s) {
    s = defaultState();
    s.ComputerID = resp.ComputerID;
    s.Secret = resp.Secret;
  });
  {
    MutexLock lk(mu_);
    session_.revoked = false;
    session_.lastError.clear();
    session_.creds.reset();
    session_.blocked.clear();
    session_.blockedText.clear();
  }
  log_.logf("connected as computer {}", resp.ComputerID);
  return {};
}

}  // namespace stv
