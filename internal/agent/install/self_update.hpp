#pragma once
// Self-update: the server's offer of a newer agent executable, downloaded and checked, put on trial
// beside the installed one; the process then ends with status 3 so that launchd starts the new one
// (update_trial). An agent on trial becomes the installed one after its first successful poll.
#include <cstdint>
#include <functional>
#include <string>

#include "agent/core/timing.hpp"
#include "agent/install/update_trial.hpp"
#include "base/context.hpp"
#include "base/durable_file.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "shared/types.hpp"

namespace stv {

// No agent executable is near this size; a download past it (or past the length its server
// announced) is refused before it fills the disk.
inline constexpr std::int64_t kUpdateMaxBytes = 256LL << 20;

// Whether an offer is worth downloading: complete, newer than this agent, and below the server's own
// address.
bool takeOffer(const UpdateInfo& info, const std::string& server);

// What the update and the trial touch outside the agent, replaceable by tests.
struct Updater {
  // The executable to replace; empty: the running one.
  std::string exePath;
  ExeSteps steps;
  // Ends the process with the status at once.
  std::function<void(int status)> exit;
  Updater();
};

class SelfUpdater {
 public:
  // All are the agent's and outlive the updater.
  SelfUpdater(const std::string& dataDir, const std::string& server, const Timing& timing, Logger& log)
      : dataDir_(dataDir), server_(server), timing_(timing), log_(log) {}
  SelfUpdater(const SelfUpdater&) = delete;
  SelfUpdater& operator=(const SelfUpdater&) = delete;

  // Nothing when the offer is not worth it, its version was set aside here, or another one is on
  // trial; else the checked download goes on trial and the process ends with status 3.
  Error take(const Context& ctx, const UpdateInfo& offer);
  // After the first successful poll: an agent on trial becomes the installed one. Poll thread only.
  void confirmOnce();

  Updater& seams() { return seams_; }

 private:
  // Writes the offered executable to dest; an error unless all of it came and its digest matches.
  Error download(const Context& ctx, const UpdateInfo& offer, DurableFile& dest) const;

  const std::string& dataDir_;
  const std::string& server_;
  const Timing& timing_;
  Logger& log_;
  Updater seams_;
  bool trialChecked_ = false;  // poll thread only
};

}  // namespace stv
