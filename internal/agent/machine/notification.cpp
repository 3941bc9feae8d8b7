#include "agent/machine/notification.hpp"

#include "agent/machine/outside_tool.hpp"

namespace stv {

namespace {

// The message is handed to the script as its argument, so that no text can change the script.
constexpr const char* kNotificationScript =
    "on run argv\n"
    "display notification (item 1 of argv) with title \"Stavenor Backup\"\n"
    "end run";

}  // namespace

bool showNotification(const std::string& message, Clock::duration limit) {
  return runTool({"osascript", "-e", kNotificationScript, message}, ToolOutput::kept, limit).ok;
}

}  // namespace stv
