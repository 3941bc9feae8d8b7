#pragma once
// The one agent object of the process: its data directory, server, state, log and loops.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/engine_log.hpp"
#include "agent/state.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/queue.hpp"
#include "shared/types.hpp"

namespace stv {

inline constexpr const char* kAgentVersion = "1.0.0";
inline constexpr const char* kOSName = "darwin";
inline constexpr const char* kArchName = "amd64";
inline constexpr const char* kDefaultServer = "https://manage.stavenor.com";
inline constexpr long long kLogCutBytes = 5242880;
inline constexpr auto kHttpTimeout = std::chrono::seconds(75);
// An engine program counts as present above this size; a download needs at least this much.
inline constexpr std::int64_t kEngineMinBytes = 10485760;

// STV_AGENT_DIR when set and not empty, else ~/Library/Application Support/Stavenor.
std::string DataDir();
std::string defaultDataDir();
// STV_SERVER when set and not empty, else the built-in address; trailing slashes removed.
std::string serverBaseURL();

// Marks "no request record" or "no response record" for call.
struct NoBody {};

class Agent {
 public:
  // Set once by New.
  std::string dir;
  std::string server;
  std::unique_ptr<store> st;
  HttpClient http{kHttpTimeout};
  Logger logf;

  // Guards the fields below it.
  mutable std::mutex mu;
  std::function<void()> cancelJob;

  Signal wake;

  // Serialises finding and downloading the engine program.
  std::mutex engineMu;
  // The storage texts that clean replaces, as recorded by the latest hideStorage.
  mutable std::mutex hiddenMu;
  std::vector<std::string> hidden;
  // How long an interrupted engine may take to stop before it is killed.
  std::chrono::milliseconds engineGrace{std::chrono::seconds(20)};

  // Runs until stop ends; never fails.
  Error Run(const Context& stop);

  bool enrolled() const;
  void kick() { wake.kick(); }
  bool localRestoreAllowed() const;

  // The engine program to run: STV_ENGINE, or the copy in the data directory, downloaded from the
  // server when missing or too small. Errors are sentences for the user.
  std::pair<std::string, Error> enginePath(const Context& ctx);
  std::string engineProgram() const;
  std::string engineConfPath() const;

  // Runs the engine once with the fixed log arguments, then args (the command first), reading its
  // log; progress is called on this thread. An error only when the engine is missing or cannot
  // start: a run that fails is a result.
  std::pair<engineResult, Error> engine(const Context& ctx, const Storage& s, const std::vector<std::string>& args,
                                        const ProgressFn& progress = {});

  // Records the endpoint and bucket of s for clean to hide; nullptr changes nothing.
  void hideStorage(const Storage* s);
  // text without the hidden storage texts and the names of the storage vendor and the engine.
  std::string clean(std::string_view text) const;

  // Whether the storage area of s answers (an area not made yet counts). Never an error.
  bool reachable(const Context& ctx, const Storage& s);
  // Bytes stored in the area of s, older versions included when it keeps them; -1 when unknown.
  std::int64_t storedSize(const Context& ctx, const Storage& s);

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

 private:
  Error exchange(const Context& ctx, const std::string& method, const std::string& path,
                 const std::optional<std::string>& body, std::string& answer) const;
};

// Builds the agent: data directory, log (cut when above 5 MiB), server address, state.
std::pair<std::unique_ptr<Agent>, Error> New();

}  // namespace stv
