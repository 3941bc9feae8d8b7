#pragma once
// The poll loop: long polls while idle, short ones during a job, paced by PollPace; the applying
// of each answer (the session, the stored settings, the commands); and the credentials a job asks
// for, fetched by the loop so that no command ever runs on a job's thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/command_handler.hpp"
#include "agent/core/settings.hpp"
#include "agent/core/stored_settings.hpp"
#include "agent/core/timing.hpp"
#include "agent/install/self_update.hpp"
#include "agent/jobs/job_tracker.hpp"
#include "agent/self_description.hpp"
#include "agent/server/server_link.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/queue.hpp"
#include "base/service_thread.hpp"

namespace stv {

class PollService {
 public:
  struct Parts {
    const Settings& settings;
    const Timing& timing;
    std::function<double()> randomUnit;
    Logger& log;
    Signal& wake;
    ServerLink& link;
    const JobTracker& jobs;
    StoredSettings& stored;
    const SelfDescription& self;
    CommandHandler& commands;
    SelfUpdater& updater;
  };
  explicit PollService(Parts parts) : p_(std::move(parts)) {}
  PollService(const PollService&) = delete;
  PollService& operator=(const PollService&) = delete;

  void start(const Context& stop);
  void stop();

  // Connects the computer with a connection code, then wakes the loop; the error is a sentence
  // for the user.
  Error connect(const std::string& code);
  // One poll and the applying of its answer; gives the request's error, and in carried whether
  // the answer brought commands or settings.
  Error pollOnce(const Context& ctx, bool wait, bool needCreds, bool* carried = nullptr);
  // Has the loop poll for storage credentials at once (cutting short a held poll or a pause) and
  // waits for that poll; gives its error. Fails when ctx ends first.
  Error fetchCreds(const Context& ctx) STV_EXCLUDES(mu_);

 private:
  void loop(const Context& stop);
  // The context of the loop's next poll and the pause after it, which a request for credentials
  // cuts short; and the newest request that poll answers (0: none).
  std::pair<Context, std::uint64_t> newRound(const Context& stop) STV_EXCLUDES(mu_);
  void credsServed(std::uint64_t request, const Error& err) STV_EXCLUDES(mu_);
  // Waits d, cut short when the round ends; a back-off is also cut short by a wake-up.
  void pause(const Context& round, Clock::duration d, bool wakeable);

  Parts p_;
  Mutex mu_;
  CondVar served_;
  std::uint64_t credsAsked_ STV_GUARDED_BY(mu_) = 0;   // requests made
  std::uint64_t credsServed_ STV_GUARDED_BY(mu_) = 0;  // requests answered by a finished poll
  Error credsError_ STV_GUARDED_BY(mu_);               // that poll's error
  std::optional<Context> round_ STV_GUARDED_BY(mu_);   // the loop's current poll and pause
  bool roundServesCreds_ STV_GUARDED_BY(mu_) = false;
  ServiceThread thread_;
};

}  // namespace stv
