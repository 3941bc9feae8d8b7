#pragma once
// The macOS programs the app role drives (launchctl, xattr, open, osascript), run by name.
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"

namespace stv {

enum class ToolOutput {
  kept,   // collected in ToolRun::output
  shown,  // written where this process writes: what the program says is meant for the person
};

struct ToolRun {
  bool ok = false;     // started and ended with status 0
  std::string output;  // when kept: standard output, then standard error
};

// Runs argv (argv[0] looked up in PATH) with this process's environment and waits for its end, or
// until limit has passed (then it is stopped and counts as failed); nullopt waits as long as it
// takes, for a program that waits for the person.
ToolRun runTool(const std::vector<std::string>& argv, ToolOutput output, std::optional<Clock::duration> limit);

}  // namespace stv
