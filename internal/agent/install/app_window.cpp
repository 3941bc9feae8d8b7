#include "agent/install/app_window.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "agent/core/settings.hpp"
#include "agent/machine/outside_tool.hpp"
#include "agent/window/ui_info.hpp"
#include "agent/window/ui_launch.hpp"

namespace stv {

namespace {

constexpr const char* kBrowsers[] = {"Google Chrome", "Microsoft Edge"};

// The message is handed to the script as its argument, so that no text can change the script.
constexpr const char* kDialogScript =
    "on run argv\n"
    "display dialog (item 1 of argv) with title \"Stavenor Backup\" buttons {\"OK\"} default button 1\n"
    "end run";

bool bundleThere(const std::string& path) {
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
  // Without a launch token the address would carry the lasting token onto a command line that
  // every local user can read: rather no window than that.
  auto [once, keepErr] = newLaunchToken(DataDir());
  if (keepErr) return keepErr;
  address = launchAddress(address, once);
  for (const char* name : kBrowsers) {
    if (!bundleThere(appSettings().applications + "/" + name + ".app")) continue;
    const std::vector<std::string> app{"open", "-na", name, "--args", "--app=" + address, "--window-size=1020,700"};
    if (runTool(app, ToolOutput::shown, appSettings().toolLimit).ok) return {};
  }
  if (runTool({"open", address}, ToolOutput::shown, appSettings().toolLimit).ok) return {};
  return Error::fail("no browser could be opened");
}

void alert(const std::string& message) {
  std::string shown = message;
  std::replace(shown.begin(), shown.end(), '"', '\'');
  // The dialog waits for the person, as long as they take.
  runTool({"osascript", "-e", kDialogScript, shown}, ToolOutput::shown, std::nullopt);
}

}  // namespace stv
