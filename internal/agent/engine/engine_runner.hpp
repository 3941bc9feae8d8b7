#pragma once
// The transfer engine as the agent runs it: finding or downloading the program, one run with its log
// read, the short probes of storage, the backup listing, and keeping storage names out of texts.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/core/timing.hpp"
#include "agent/engine/engine.hpp"
#include "agent/engine/engine_log.hpp"
#include "agent/engine/file_versions.hpp"
#include "agent/engine/listing.hpp"
#include "agent/engine/search.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "shared/types.hpp"

namespace stv {

// An engine program counts as present above this size; a download needs at least this much.
inline constexpr std::int64_t kEngineMinBytes = 10485760;

struct listingSession;

class EngineRunner {
 public:
  // dataDir keeps the downloaded program and the engine's configuration file; override (STV_ENGINE),
  // when not empty, is the program to run instead; server offers the program for download. log and
  // timing (its reachable, stored size, listing and download waits) must outlive the runner.
  EngineRunner(std::string dataDir, std::string override, std::string server, const Logger& log, const Timing& timing);
  EngineRunner(const EngineRunner&) = delete;
  EngineRunner& operator=(const EngineRunner&) = delete;

  // How long an interrupted engine may take to stop before it is killed; set before the first run.
  void setGrace(std::chrono::milliseconds grace) { grace_ = grace; }
  // The proxy and certificate authorities of every run; set before the first run.
  void setNetwork(EngineNetwork net) { net_ = std::move(net); }

  // The engine program to run: the override, or the copy in the data folder, downloaded from the
  // server when missing or too small. Errors are sentences for the user.
  std::pair<std::string, Error> path(const Context& ctx);
  // Where the copy in the data folder is kept, and the configuration file every run names.
  std::string program() const;
  std::string confPath() const;

  // Runs the engine once with the fixed log arguments, then args (the command first), reading its
  // log; progress is called on this thread. An error only when the engine is missing or cannot
  // start: a run that fails is a result. umask, when given, is the engine's file creation mask.
  std::pair<engineResult, Error> run(const Context& ctx, const Storage& s, const std::vector<std::string>& args,
                                     const ProgressFn& progress = {}, std::optional<mode_t> umask = std::nullopt);

  // Adds the endpoint and bucket of s to what clean hides; nullptr changes nothing.
  void hideStorage(const Storage* s);
  // text without the hidden storage texts and the names of the storage vendor and the engine.
  std::string clean(std::string_view text) const;

  // Whether the storage area of s answers (an area not made yet counts). Never an error.
  // clockRefused, when given, tells whether the storage refused the computer's clock (waiting for
  // it helps nothing, unlike a storage that cannot be reached).
  bool reachable(const Context& ctx, const Storage& s, bool* clockRefused = nullptr);
  // Bytes stored in the area of s, older versions included when it keeps them; -1 when unknown.
  std::int64_t storedSize(const Context& ctx, const Storage& s);

  // Whether the bucket of s keeps earlier versions, as the storage itself answers; asked once per
  // credentials. False when it does not or has it suspended; nullopt when it could not be asked.
  std::optional<bool> keepsVersions(const Context& ctx, const Storage& s);

  // The rows of the area of s one level below prefix (a backup key ending in "/") as at the moment at
  // (0, or storage without versions: the latest), sorted, at most kWholeListingRows + 1 (more:
  // the folder holds more than is kept whole); a prefix or bucket that does not exist is an empty
  // listing. Errors are sentences for the user.
  std::pair<std::vector<backupEntry>, Error> list(const Context& ctx, const Storage& s, const std::string& prefix,
                                                  std::int64_t at);

  // One page of the rows of the area of s one level below ask.prefix as at ask.at. A folder read
  // whole within the first wait comes sorted as list gives it; a longer one is read as it arrives,
  // in the storage's order, by an engine kept for the later pages until another folder is listed, no
  // page was asked for a while, or the runner ends. At most kMaxListingEngines engines list at once.
  // Errors are sentences for the user; a listing out of time says so.
  std::pair<ListingPage, Error> listPage(const Context& ctx, const Storage& s, const ListingAsk& ask);
  // Ends the listing kept for later pages, its engine included.
  void stopListings();

  // The folders and files below ask.prefix of the area of s, as at ask.at, whose name holds ask.text,
  // from one engine listing stopped once one match more than kMaxSearchRows has come or ctx ends; it
  // counts among the kMaxListingEngines. Errors are sentences for the user.
  std::pair<SearchResult, Error> search(const Context& ctx, const Storage& s, const SearchAsk& ask);

  // The versions of the file key (a backup key) in the area of s, newest first, at most
  // kMaxFileVersions, from one engine listing of its folder with versions shown; it counts among the
  // kMaxListingEngines (file_versions.cpp). Errors are sentences for the user.
  std::pair<FileVersions, Error> fileVersions(const Context& ctx, const Storage& s, const std::string& key);

 private:
  const std::string dataDir_;
  const std::string override_;
  const std::string server_;
  const Logger& log_;
  const Timing& timing_;
  std::chrono::milliseconds grace_{std::chrono::seconds(20)};
  EngineNetwork net_;

  // Serialises finding and downloading the program.
  Mutex fetchMu_;
  // The storage texts that clean replaces, as recorded by hideStorage, oldest first.
  mutable Mutex hiddenMu_;
  std::vector<std::string> hidden_ STV_GUARDED_BY(hiddenMu_);

  // What keepsVersions heard, by endpoint, bucket and access key.
  Mutex versionsMu_;
  std::map<std::string, bool> keepsVersions_ STV_GUARDED_BY(versionsMu_);

  // The listing kept for later pages and the engines listing now (listing.cpp). Last, so that the
  // kept listing's engine ends before what it uses.
  std::shared_ptr<listingSession> startTreeListing(const Storage& s, const std::string& program, const ListingAsk& ask,
                                                   std::string key, std::size_t skip, std::uint64_t gen);
  std::pair<ListingPage, Error> pageOfTree(const std::shared_ptr<listingSession>& sess, const Context& ctx,
                                           const Context& req, std::size_t size, Clock::time_point answerBy);
  std::pair<ListingPage, Error> pageOfWhole(std::vector<backupEntry> rows, std::size_t base, const std::string& key,
                                            std::size_t offset, std::size_t size, const Context& ctx,
                                            std::uint64_t gen);
  bool takeListingEngine();
  void giveListingEngine();
  // Counts a listing begun and stops those kept that no page is being taken from.
  std::uint64_t beginListing();
  Mutex listingMu_;
  int listingEngines_ STV_GUARDED_BY(listingMu_) = 0;
  std::uint64_t listingsBegun_ STV_GUARDED_BY(listingMu_) = 0;
  std::vector<std::shared_ptr<listingSession>> listings_ STV_GUARDED_BY(listingMu_);

  // Tests hold fetchMu_ to show that an override never waits for a download.
  friend struct EngineRunnerPeer;
};

}  // namespace stv
