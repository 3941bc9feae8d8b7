#pragma once
// What the window needs of the rest of the agent. The agent implements it; the window knows nothing
// else of it, so each handler's reach is what is listed here.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/core/state.hpp"
#include "agent/core/timing.hpp"
#include "agent/engine/listing.hpp"
#include "agent/jobs/job_tracker.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "shared/types.hpp"

namespace stv {

// The server session as the window shows it, read in one go so that its fields agree.
struct SessionView {
  bool revoked = false;
  bool online = false;
  std::string lastError;
  std::string blocked;
  std::string blockedText;
};

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;

  // The data folder (ui.json goes there) and the agent's log.
  virtual const std::string& dataDir() const = 0;
  virtual const Logger& log() const = 0;

  // The stored state, read and changed under the store's own lock.
  virtual store& state() = 0;
  // The session's fields, all taken under the session's lock.
  virtual SessionView session() const = 0;
  // The waiting and running jobs.
  virtual JobTracker& jobs() = 0;

  // How long a failed backup waits before it is tried again, for the next run the page shows.
  virtual std::chrono::seconds retryDelay() const = 0;
  // The pause between looks for the computer's name after connecting.
  virtual Clock::duration connectNamePause() const = 0;

  // Connects the computer with a connection code; the error is a sentence for the user.
  virtual Error connect(const std::string& code) = 0;
  // Sends the settings to the server; refusals come back as Error::http with the server's sentence.
  virtual Error sendConfig(const Context& ctx, const ConfigReq& up, ConfigResp& answer) = 0;

  virtual bool localRestoreAllowed() const = 0;
  // One level of the backup below prefix as at the moment at (0 for the latest), and whether the
  // storage keeps versions.
  virtual std::tuple<std::vector<backupEntry>, bool, Error> listBackup(const Context& ctx, const std::string& prefix,
                                                                       std::int64_t at) = 0;

  // text without storage and engine details, fit for the page.
  virtual std::string clean(std::string_view text) const = 0;
};

}  // namespace stv
