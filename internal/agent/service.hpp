#pragma once
// The agent as a launchd user agent: where it is installed, its property list, install and removal.
#include <string>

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

// The property list that keeps program running as "program service" with STV_SERVICE=1.
std::string servicePlist(const std::string& program, const std::string& errorLog);

// Copies the running executable into place, writes the property list and (re)starts the service.
Error install();

// Stops the service and removes its property list; the data directory stays.
void uninstall();

}  // namespace stv
