/*
 * Checks for a newer agent on a thread of its own: start launches loop, which sleeps, retries
 * later while a job runs, and otherwise has checkOnce fetch an offer and pass it to the updater. A
 * false result from sleepFor ends the loop.
 */
#include "agent/update_service.hpp"

#include <fmt/format.h>

#include "agent/core/version.hpp"

namespace stv {

void UpdateService::start(const Context& stop) {
  if (!settings_.updatesWanted()) return;
  thread_.start("stv-update", stop, [this](const Context& s) { loop(s); });
}

void UpdateService::stop() { thread_.stop(); }

void UpdateService::loop(const Context& stop) {
  Clock::duration wait = settings_.updateFirst;
  while (stop.sleepFor(wait)) {
    if (jobs_.busy()) {
      wait = timing_.updateBusyRetry;
      continue;
    }
    // A failed check is only logged; the next comes after the usual updateEvery, not sooner.
    if (auto err = checkOnce(stop)) log_.logf("update: {}", err.message());
    wait = timing_.updateEvery;
  }
}

Error UpdateService::checkOnce(const Context& ctx) {
  UpdateInfo offer;
  std::string path = fmt::format("/api/agent/update?os={}&arch={}", kOSName, kArchName);
  if (auto err = link_.call<NoBody, UpdateInfo>(ctx, "GET", path, nullptr, &offer)) return err;
  return updater_.take(ctx, offer);
}

}  // namespace stv
