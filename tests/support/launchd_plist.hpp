#pragma once
// The agent's launchd property list as the installer writes it, for tests that start the agent
// through launchctl themselves.
#include <string>

namespace stv::test {

inline constexpr const char* kServiceLabel = "com.stavenor.backup";

// The property list that runs program with "service", STV_SERVICE=1 and standard error to errorLog.
std::string servicePlist(const std::string& program, const std::string& errorLog,
                         const std::string& label = kServiceLabel);

// Writes it to HOME/Library/LaunchAgents/LABEL.plist (folder 0755, file 0644) and gives that path.
std::string writeServicePlist(const std::string& home, const std::string& program, const std::string& errorLog,
                              const std::string& label = kServiceLabel);

}  // namespace stv::test
