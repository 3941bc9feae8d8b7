#pragma once
// Self-update: the server's offer of a newer agent executable, and what replaces the running one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/install/update_trial.hpp"
#include "agent/install/version_order.hpp"
#include "base/context.hpp"
#include "shared/types.hpp"

namespace stv {

// No agent executable is near this size; a download past it (or past the length its server
// announced) is refused before it fills the disk.
inline constexpr std::int64_t kUpdateMaxBytes = 256LL << 20;

// Whether an offer is worth downloading: complete, newer than this agent, and below the server's own
// address.
bool takeOffer(const UpdateInfo& info, const std::string& server);

// What selfUpdate and the trial touch outside the agent, replaceable by tests.
struct Updater {
  // The executable to replace; empty: the running one.
  std::string exePath;
  ExeSteps steps;
  // Ends the process with the status at once.
  std::function<void(int status)> exit;
  Updater();
};

}  // namespace stv
