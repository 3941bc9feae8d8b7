// The session the polls keep: what an answer or a refusal changes, for the identity it was asked with.
#include "agent/server/server_link.hpp"

namespace stv {

Identity ServerLink::identity() const {
  Identity id;
  st_.view([&](const State& s) { id = identityOf(s); });
  return id;
}

bool ServerLink::enrolled() const {
  Identity id = identity();
  return !id.ComputerID.empty() && !id.Secret.empty();
}

Session ServerLink::session() const {
  MutexLock lk(mu_);
  return session_;
}

// An identity that changed during the call makes the result void, failure and answer alike: poll
// then gives no error and leaves answer untouched, so a caller has to look at answer as well as at
// the error.
Error ServerLink::poll(const Context& ctx, const Identity& sentAs, const PollReq& req,
                       std::optional<PollAnswer>& answer) {
  json::Value doc;
  Error err = call(ctx, "POST", "/api/agent/poll", &req, &doc);
  if (identity() != sentAs) return {};
  if (err) {
    applyRefusal(err, sentAs);
    return err;
  }
  PollAnswer read;
  if (auto readErr = readPollAnswer(std::move(doc), read)) return readErr;
  answer = std::move(read);
  return {};
}

void ServerLink::applyRefusal(const Error& err, const Identity& sentAs) {
  if (!err.isHttp()) return;
  if (err.status() == 403) {
    MutexLock lk(mu_);
    if (identity() != sentAs) return;
    session_.blocked = "refused";
    session_.blockedText = err.message();
    session_.creds.reset();
    // Still under mu_: a job that asks for credentials after this finds them dropped.
    jobs_.cancelAll();
  } else if (err.status() == 410) {
    bool forgotten = false;
    st_.update([&](State& s) {
      if (identityOf(s) != sentAs) return;
      s.ComputerID.clear();
      s.Secret.clear();
      forgotten = true;
    });
    if (!forgotten) return;
    {
      MutexLock lk(mu_);
      if (identity() != Identity{}) return;  // connected again meanwhile
      session_.revoked = true;
      session_.online = false;
      session_.creds.reset();
      jobs_.cancelAll();
    }
    log_.logf("disconnected by the server: {}", err.message());
  }
}

bool ServerLink::applyAnswer(const PollResp& resp, const Identity& sentAs) {
  MutexLock lk(mu_);
  if (identity() != sentAs) return false;
  session_.online = true;
  session_.lastError.clear();
  session_.blocked = resp.Blocked;
  session_.blockedText = resp.BlockedText;
  auto& creds = session_.creds;
  if (resp.Storage) {
    creds = std::make_shared<const Storage>(*resp.Storage);
  } else if (creds && !resp.Prefix.empty() && resp.Prefix != creds->Prefix) {
    creds.reset();
  }
  return true;
}

void ServerLink::lostConnection() {
  MutexLock lk(mu_);
  session_.online = false;
  session_.lastError = "No connection to Stavenor. Trying again.";
}

void ServerLink::dropCreds() {
  MutexLock lk(mu_);
  session_.creds.reset();
}

}  // namespace stv
