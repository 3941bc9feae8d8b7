#include "agent/app_window.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "agent/agent.hpp"
#include "agent/outside_tool.hpp"
#include "agent/ui_info.hpp"
#include "agent/ui_launch.hpp"

namespace stv {

namespace {

constexpr const char* kBrowsers[] = {"Google Chrome", "Microsoft Edge"};

// The message is handed to the script as its argument, so that no text can change the script.
constexpr const char* kDialogScript =
    "on run argv\n"
    "display dialog (item 1 of argv) with title \"Stavenor Backup\" buttons {\"OK\"} default button 1\n"
    "end run";

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

AppSettings& appSettings() {
  static AppSettings settings;
  return settings;
}

Error openWindow() {
  auto [address, err] = WindowURL(std::chrono::duration_cast<std::chrono::milliseconds>(appSettings().startWait));
  if (err) return err;
  // Should the launch token not be kept, the window token still opens the window.
  if (auto [once, keepErr] = newLaunchToken(DataDir()); !keepErr) address = launchAddress(address, once);
  for (const char* name : kBrowsers) {
    if (!exists(appSettings().applications + "/" + name + ".app")) continue;
    const std::vector<std::string> app{"open", "-na", name, "--args", "--app=" + address, "--window-size=1020,700"};
    if (runTool(app, ToolOutput::shown).ok) return {};
  }
  if (runTool({"open", address}, ToolOutput::shown).ok) return {};
  return Error::fail("no browser could be opened");
}

void alert(const std::string& message) {
  std::string shown = message;
  std::replace(shown.begin(), shown.end(), '"', '\'');
  runTool({"osascript", "-e", kDialogScript, shown}, ToolOutput::shown);
}

}  // namespace stv
