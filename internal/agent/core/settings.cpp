/*
 * Builds the agent's settings from environment variables, putting a default in place of a value
 * that is missing or does not parse, without reporting it. readSettings goes through the same
 * folder and address functions that other code can call directly, so both give the same answer
 * while the environment is unchanged. Nothing is cached here.
 */
#include "agent/core/settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/duration.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace stv {

namespace {

// Set by tests, the demo and development; none is set on a customer's Mac.
constexpr const char* kAgentVariables[] = {"STV_AGENT_DIR", "STV_SERVER",       "STV_ENGINE",     "STV_TEST_MACS",
                                           "STV_NO_UPDATE", "STV_UPDATE_FIRST", "STV_RETRY_DELAY"};
constexpr std::int64_t kMinRetrySeconds = 5;

Clock::duration updateFirstOf(const std::string& text) {
  auto d = parseDuration(text);
  if (!d || *d <= Clock::duration::zero()) return kUpdateFirstDefault;
  return *d;
}

std::chrono::seconds retryDelayOf(const std::string& text) {
  auto v = wholeNumber(text);
  if (!v || *v < kMinRetrySeconds) return kRetryDelayDefault;
  return std::chrono::seconds(*v);
}

}  // namespace

std::string homeFolder() {
  std::string home = envOrEmpty("HOME");
  if (home.empty()) {
    // The record belongs to the C library and a later lookup may overwrite it, so pw_dir is copied
    // at once. Without a record the result is empty.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  return home;
}

std::string defaultDataDir() {
  return joinPath(joinPath(joinPath(homeFolder(), "Library"), "Application Support"), "Stavenor");
}

std::string DataDir() {
  std::string dir = envOrEmpty("STV_AGENT_DIR");
  return dir.empty() ? defaultDataDir() : dir;
}

std::string serverBaseURL() {
  std::string s = envOrEmpty("STV_SERVER");
  if (s.empty()) s = kDefaultServer;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Settings readSettings() {
  Settings s;
  s.dataDir = DataDir();
  s.server = serverBaseURL();
  s.engine = envOrEmpty("STV_ENGINE");
  // Read with getenv because a variable set to nothing must stay distinct from an unset one.
  if (const char* macs = std::getenv("STV_TEST_MACS")) s.testMacs = macs;
  s.service = !envOrEmpty("STV_SERVICE").empty();
  s.noUpdate = !envOrEmpty("STV_NO_UPDATE").empty();
  s.updateFirst = updateFirstOf(envOrEmpty("STV_UPDATE_FIRST"));
  s.retryDelay = retryDelayOf(envOrEmpty("STV_RETRY_DELAY"));
  for (const char* name : kAgentVariables) {
    // Keeps the raw text, not the parsed result: STV_RETRY_DELAY=3 gives a retryDelay of 900 but
    // is listed here as "3".
    if (std::string value = envOrEmpty(name); !value.empty()) s.given.emplace_back(name, std::move(value));
  }
  return s;
}

}  // namespace stv
