#pragma once
// The agent as a launchd user agent: where it is installed, its property list, install and removal.
#include <string>
#include <utility>
#include <vector>

#include "agent/core/settings.hpp"
#include "base/error.hpp"

namespace stv {

inline constexpr const char* kServiceLabel = "com.stavenor.backup";

// "stavenor-agent" in the data directory.
std::string installedBinary();
// ~/Library/LaunchAgents/com.stavenor.backup.plist
std::string plistPath();
// "gui/UID" and "gui/UID/com.stavenor.backup".
std::string launchdDomain();
std::string serviceTarget();

// The property list that keeps program running as "program service" with STV_SERVICE=1 and the
// settings after it in its environment.
std::string servicePlist(const std::string& program, const std::string& errorLog, const EnvList& settings = {});

// The settings of this process's environment that its service must share (data folder, server,
// ..., then the proxy variables and STV_CA_FILE that are set): launchd hands a service none of the
// environment of the app that installed it.
EnvList carriedSettings(const Settings& settings);

// Under the install lock: copies the running executable into place unless the installed one is as
// new or newer, writes the property list and starts the service; an installed one that is kept is
// only started when launchd does not run it already.
Error install();

// Stops the service and removes its property list; the data directory stays.
void uninstall();

}  // namespace stv
