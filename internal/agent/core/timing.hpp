#pragma once
// The agent's fixed names and limits, and every wait of its loops.
#include <chrono>

#include "base/context.hpp"

namespace stv {

inline constexpr const char* kOSName = "darwin";
inline constexpr const char* kArchName = "amd64";
inline constexpr long long kLogCutBytes = 5242880;
inline constexpr auto kHttpTimeout = std::chrono::seconds(75);

// Every wait and deadline of the agent's loops, in one place so that tests can shrink them.
struct Timing {
  Clock::duration notEnrolledWait = std::chrono::seconds(3);
  Clock::duration busyPollPause = std::chrono::seconds(4);
  Clock::duration backoffFirst = std::chrono::seconds(5);
  Clock::duration backoffDoubleBelow = std::chrono::seconds(60);
  // The least time between two polls, and below which a long poll's answer counts as not held.
  Clock::duration pollFloor = std::chrono::seconds(1);
  // The longest wait a server's Retry-After may ask for.
  Clock::duration retryAfterMax = std::chrono::minutes(15);
  // The service's first poll is drawn within this much after its start.
  Clock::duration startSplay = std::chrono::seconds(5);
  Clock::duration scheduleFirstCheck = std::chrono::seconds(20);
  Clock::duration scheduleEvery = std::chrono::seconds(30);
  Clock::duration enrollDeadline = std::chrono::seconds(30);
  Clock::duration refreshPollDeadline = std::chrono::seconds(60);
  Clock::duration listDirResultDeadline = std::chrono::seconds(20);
  Clock::duration reportBudget = std::chrono::seconds(30);
  Clock::duration reportPause = std::chrono::seconds(3);
  Clock::duration pendingEvery = std::chrono::seconds(90);
  Clock::duration connectNamePause = std::chrono::milliseconds(150);
  Clock::duration updateEvery = std::chrono::hours(6);
  Clock::duration updateBusyRetry = std::chrono::minutes(20);
  Clock::duration updateDownloadTimeout = std::chrono::minutes(20);
  // How long a checked download waits for an install in progress before it is dropped.
  Clock::duration updateLockWait = std::chrono::seconds(60);
  // The overall bound of one request to the server; longer than the longest hold of a long poll.
  Clock::duration requestTimeout = kHttpTimeout;
  // Whether storage answers: a short question, bounded beyond the engine's own connect and read limits.
  Clock::duration reachableTimeout = std::chrono::seconds(45);
  // How much storage holds: the engine counts every object, which takes long for a large backup.
  Clock::duration storedSizeTimeout = std::chrono::minutes(30);
  // One page of a backup's folder listed for the window.
  Clock::duration listingTimeout = std::chrono::seconds(90);
  // How long a first page waits for its folder read whole (and sorted) before the folder is read as
  // it arrives instead.
  Clock::duration listingWholeWait = std::chrono::seconds(1);
  // A page waits so long from its request for all its rows, then comes with those there are.
  Clock::duration listingPageWait = std::chrono::milliseconds(1800);
  // A folder's listing kept for its later pages ends when no page was asked for so long.
  Clock::duration listingIdle = std::chrono::minutes(2);
  // The whole engine program downloaded, on a slow line.
  Clock::duration engineDownloadTimeout = std::chrono::minutes(30);
};

}  // namespace stv
