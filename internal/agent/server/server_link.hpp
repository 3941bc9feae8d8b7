#pragma once
// The agent's link to its management server: the requests, the enrolment, the session the polls keep
// (online, block, revocation, storage credentials) and the job reports. The session has a lock of its
// own, taken before the job tracker's: a refusal cancels the jobs in the same step that drops the
// credentials.
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "agent/core/identity.hpp"
#include "agent/core/state.hpp"
#include "agent/core/timing.hpp"
#include "agent/jobs/job_tracker.hpp"
#include "agent/server/poll_answer.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "shared/types.hpp"

namespace stv {

// Marks "no request record" or "no response record" for call.
struct NoBody {};

// What the polls have made of the server's word, read together.
struct Session {
  bool online = false;
  std::string lastError;
  std::string blocked;
  std::string blockedText;
  bool revoked = false;
  std::shared_ptr<const Storage> creds;  // replaced or dropped whole, never changed
};

class ServerLink {
 public:
  // All are the agent's and outlive the link.
  ServerLink(const std::string& server, HttpClient& http, store& st, Logger& log, const Timing& timing,
             JobTracker& jobs)
      : server_(server), http_(http), st_(st), log_(log), timing_(timing), jobs_(jobs) {}
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  Identity identity() const;
  bool enrolled() const;
  Session session() const;

  // One JSON exchange with the management server. Refusals come back as Error::http with the
  // server's sentence; anything else (no answer, unreadable answer) as a plain failure.
  template <class Req = NoBody, class Resp = NoBody>
  Error call(const Context& ctx, const std::string& method, const std::string& path, const Req* req = nullptr,
             Resp* resp = nullptr) const {
    std::optional<std::string> body;
    if constexpr (!std::is_same_v<Req, NoBody>) {
      if (req) body = json::encode(*req);
    }
    std::string answer;
    if (auto err = exchange(ctx, method, path, body, answer)) return err;
    if constexpr (!std::is_same_v<Resp, NoBody>) {
      if (resp) return json::decode(answer, *resp);
    }
    return {};
  }

  // Connects with a connection code and starts a fresh session; the error is a sentence for the user.
  Error enroll(const Context& ctx, const EnrollReq& req);

  // Sends one poll asked as sentAs. A refusal takes its effect on the session and is the error. The
  // answer is given only while sentAs is still the identity: a long poll may outlast a new connection.
  Error poll(const Context& ctx, const Identity& sentAs, const PollReq& req, std::optional<PollAnswer>& answer);
  // Takes the session's part of an answer; false, changing nothing, once sentAs is no longer the identity.
  bool applyAnswer(const PollResp& resp, const Identity& sentAs);
  // A poll that got no answer: offline until the next one succeeds.
  void lostConnection();
  // Credentials the storage did not take; the next job asks for new ones.
  void dropCreds();
  // How many seconds this computer's clock is ahead of the server's (behind when negative), as the
  // last answer's Date said; nothing before one said it.
  std::optional<std::int64_t> clockAhead() const;

  // Posts a job report. A final one is kept in the state until the server has taken it, and sent
  // after those before it; blocks until this attempt ends.
  void report(const JobReport& r) const;
  // Sends the kept final reports, oldest first, until one is not taken.
  void sendUnsentReports(const Context& ctx) const;
  bool hasUnsentReports() const;

  // Whether the command with this id is new to this agent, remembering it if so; a command
  // without an id cannot be told apart and counts as new.
  bool firstReceipt(const std::string& commandID) const;
  // The newest command ids taken, to tell the server which it may drop.
  std::vector<std::string> receivedCommands() const;

 private:
  Error exchange(const Context& ctx, const std::string& method, const std::string& path,
                 const std::optional<std::string>& body, std::string& answer) const;
  void applyRefusal(const Error& err, const Identity& sentAs) STV_EXCLUDES(mu_);
  void noteServerDate(const std::string& date) const;

  const std::string& server_;
  HttpClient& http_;
  store& st_;
  Logger& log_;
  const Timing& timing_;
  JobTracker& jobs_;

  mutable Mutex mu_;
  Session session_ STV_GUARDED_BY(mu_);
  mutable std::optional<std::int64_t> clockAhead_ STV_GUARDED_BY(mu_);
};

}  // namespace stv
