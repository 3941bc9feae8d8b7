#pragma once
// What the app role shows the user: the agent's window in a browser, and message boxes.
#include <chrono>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace stv {

// Where the app looks for browsers and how long it waits for a freshly started agent.
struct AppSettings {
  std::string applications = "/Applications";
  Clock::duration startWait = std::chrono::seconds(40);
  // launchctl, xattr and open: a program that hangs must not hold the app for ever.
  Clock::duration toolLimit = std::chrono::seconds(60);
  // How long an install waits for another one (a second app opened at once) to finish.
  Clock::duration installLockWait = std::chrono::minutes(3);
  // The agent program the app installs; empty: the running executable, which is the agent.
  std::string program;
};
// The settings in use; tests change them before calling Main.
AppSettings& appSettings();

// Opens the running agent's window: in Chrome or Edge as an app window, else the default browser.
Error openWindow();

// Shows message in a modal dialog and waits until the user closes it.
void alert(const std::string& message);

}  // namespace stv
