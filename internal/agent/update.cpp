// The update loop: asks the server for a newer agent now and then, never during a job.
#include <fmt/format.h>

#include "agent/agent.hpp"

namespace stv {

void Agent::updateLoop(const Context& stop) {
  if (!settings().updatesWanted()) return;
  Clock::duration wait = settings().updateFirst;
  while (stop.sleepFor(wait)) {
    if (busy()) {
      wait = timing().updateBusyRetry;
      continue;
    }
    if (auto err = selfUpdate(stop)) logf_.logf("update: {}", err.message());
    wait = timing().updateEvery;
  }
}

Error Agent::selfUpdate(const Context& ctx) {
  UpdateInfo offer;
  std::string path = fmt::format("/api/agent/update?os={}&arch={}", kOSName, kArchName);
  if (auto err = call<NoBody, UpdateInfo>(ctx, "GET", path, nullptr, &offer)) return err;
  return updater_.take(ctx, offer);
}

}  // namespace stv
