#pragma once
// What the window may ask of the rest of the agent, in the person's own intents. The agent
// implements it; the window knows nothing else of it, so each handler's reach is what is listed
// here, and the handlers are tested with a stand-in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/core/state.hpp"
#include "agent/core/timing.hpp"
#include "agent/engine/file_versions.hpp"
#include "agent/engine/listing.hpp"
#include "agent/engine/search.hpp"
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

// Everything the page shows, read at one moment: the stored state (without the computer's
// secret), the session, the running job and the notes.
struct WindowSnapshot {
  State state;
  SessionView session;
  std::optional<Progress> progress;
  std::vector<std::string> notes;
  std::int64_t nextRun = 0;
};

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;

  // The data folder (ui.json goes there) and the agent's log.
  virtual const std::string& dataDir() const = 0;
  virtual const Logger& log() const = 0;

  virtual WindowSnapshot snapshot() const = 0;

  // Connects the computer with a connection code; the error is a sentence for the user.
  virtual Error connect(const std::string& code) = 0;
  // The pause between looks for the computer's name after connecting.
  virtual Clock::duration connectNamePause() const = 0;

  // Sends the person's settings to the server, with the stored ones for what only the
  // administrator sets, and keeps them once it accepted them. Refusals come back as Error::http
  // with the server's sentence.
  virtual Error saveSettings(const Context& ctx, const BackupConfig& posted) = 0;

  // Queues a backup; the error is the sentence that says why not.
  virtual Error startBackup() = 0;
  // Stops every running job.
  virtual void cancel() = 0;

  virtual bool localRestoreAllowed() const = 0;
  virtual bool busy() const = 0;
  // One page of one level of the backup below ask.prefix as at the moment ask.at (0 for the latest),
  // and whether the storage keeps versions.
  virtual std::tuple<ListingPage, bool, Error> listBackup(const Context& ctx, const ListingAsk& ask) = 0;
  // The folders and files below ask.prefix as at ask.at whose name holds ask.text, and whether the
  // storage keeps versions.
  virtual std::tuple<SearchResult, bool, Error> searchBackup(const Context& ctx, const SearchAsk& ask) = 0;
  // The versions of the file key (a backup key), newest first, and whether the storage keeps versions.
  virtual std::tuple<FileVersions, bool, Error> fileVersions(const Context& ctx, const std::string& key) = 0;
  // Queues a restore of checked items.
  virtual void restore(RestoreParams params) = 0;

  // text without storage and engine details, fit for the page.
  virtual std::string clean(std::string_view text) const = 0;
};

}  // namespace stv
