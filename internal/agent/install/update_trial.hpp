#pragma once
// A new agent runs on trial before it replaces the installed one. The checked download waits as
// EXE.new; the installed executable (the previous version) stays at EXE, and at each start of the
// service it starts EXE.new in its own place instead. Once the new agent has polled the server, it
// moves itself to EXE (the previous one kept as EXE.old). When it has not got that far within
// kTrialStarts starts, the previous one keeps running, the new version is logged and set aside,
// and it is not downloaded again. So a release that cannot start costs a few restarts, never the
// Mac's backups, and EXE is a whole, runnable executable at every moment.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace stv {

inline constexpr int kTrialStarts = 3;
// A start after the new agent ran this long is not counted against it: it was stopped (a logout,
// a shutdown), not failing, and only found no server to poll.
inline constexpr auto kTrialRanLong = std::chrono::minutes(10);

struct UpdateTrial {
  std::string Version;         // the version on trial
  std::string Exe;             // the installed executable it is to replace
  std::int64_t Starts = 0;     // how often the previous executable has started it
  std::int64_t LastStart = 0;  // when it last did, Unix seconds
  static const json::Fields<UpdateTrial>& jsonFields();
};

// The steps that change the installed executable's folder, replaceable by tests.
struct ExeSteps {
  std::function<int(const char* from, const char* to)> rename;
  std::function<int(const char* from, const char* to)> link;
  ExeSteps();
};

// Install and update take this lock across writing and moving executables.
std::string installLockPath(const std::string& dataDir);

// Records that the checked download version.Exe + ".new" is to be tried.
Error beginTrial(const std::string& dataDir, const std::string& version, const std::string& exe);

// What a starting service does about a trial.
struct TrialStart {
  std::string runInstead;    // the previous executable: start this one in its place
  std::string installedExe;  // this process is the agent on trial, to be installed here
};
// Counts the start when this process (version self) is the previous executable; gives the trial
// up (logged, version set aside) after kTrialStarts starts. now: Unix seconds.
TrialStart trialAtStart(const std::string& dataDir, const std::string& self, std::int64_t now, Logger& log);

// The previous executable could not start the new one: the trial ends as failed.
void giveUpTrial(const std::string& dataDir, const std::string& why, Logger& log);

// In the agent on trial (version self), once it has polled the server: EXE becomes this agent, the
// previous executable EXE.old. Nothing to do gives no error.
Error confirmTrial(const std::string& dataDir, const std::string& self, const ExeSteps& steps, Logger& log);

// Whether an update waits for its trial: then no other one is fetched.
bool trialPending(const std::string& dataDir);

// The version whose trial failed; "" when none.
std::string refusedVersion(const std::string& dataDir);

// Ends a trial without judging it (an install puts another executable in place).
void dropTrial(const std::string& dataDir);

}  // namespace stv
