#pragma once
// What the environment tells the agent, read once when the process starts.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"

namespace stv {

inline constexpr const char* kDefaultServer = "https://manage.stavenor.com";
inline constexpr auto kUpdateFirstDefault = std::chrono::seconds(180);
inline constexpr auto kRetryDelayDefault = std::chrono::seconds(900);

// NAME=value pairs, in order.
using EnvList = std::vector<std::pair<std::string, std::string>>;

struct Settings {
  // STV_AGENT_DIR when not empty, else ~/Library/Application Support/Stavenor.
  std::string dataDir;
  // STV_SERVER when not empty, else the built-in address; trailing slashes removed.
  std::string server;
  // STV_ENGINE: a program run in place of the downloaded engine; empty: none.
  std::string engine;
  // STV_TEST_MACS, even when empty: the hardware addresses to report instead of the machine's.
  std::optional<std::string> testMacs;
  // STV_SERVICE not empty: started by launchd as the service.
  bool service = false;
  // STV_NO_UPDATE not empty: no self-update.
  bool noUpdate = false;
  // STV_UPDATE_FIRST as a duration; 180 seconds when empty, unreadable, zero or negative.
  Clock::duration updateFirst = kUpdateFirstDefault;
  // STV_RETRY_DELAY seconds when it reads as a whole number of at least 5, else 900.
  std::chrono::seconds retryDelay = kRetryDelayDefault;
  // The agent's variables that are set and not empty, as given, in a fixed order; the service
  // definition carries them.
  EnvList given;

  // Self-update runs only in the service, and only when not turned off.
  bool updatesWanted() const { return service && !noUpdate; }
};

// The settings from the environment as it is now.
Settings readSettings();

// HOME when set and not empty, else the user's home folder from the system.
std::string homeFolder();
// STV_AGENT_DIR when set and not empty, else ~/Library/Application Support/Stavenor.
std::string DataDir();
std::string defaultDataDir();
// STV_SERVER when set and not empty, else the built-in address; trailing slashes removed.
std::string serverBaseURL();

}  // namespace stv
