#pragma once
// The one agent object of the process: its data directory, server, state, log and loops.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/state.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/queue.hpp"

namespace stv {

inline constexpr const char* kAgentVersion = "1.0.0";
inline constexpr const char* kOSName = "darwin";
inline constexpr const char* kArchName = "amd64";
inline constexpr const char* kDefaultServer = "https://manage.stavenor.com";
inline constexpr long long kLogCutBytes = 5242880;
inline constexpr auto kHttpTimeout = std::chrono::seconds(75);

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

  // Runs until stop ends; never fails.
  Error Run(const Context& stop);

  bool enrolled() const;
  void kick() { wake.kick(); }
  bool localRestoreAllowed() const;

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
