#pragma once
// The macOS programs the app role drives (launchctl, xattr, open, osascript), run by name.
#include <string>
#include <vector>

namespace stv {

enum class ToolOutput {
  kept,   // collected in ToolRun::output
  shown,  // written where this process writes: what the program says is meant for the person
};

struct ToolRun {
  bool ok = false;     // started and ended with status 0
  std::string output;  // when kept: standard output, then standard error
};

// Runs argv (argv[0] looked up in PATH) with this process's environment and waits for its end.
ToolRun runTool(const std::vector<std::string>& argv, ToolOutput output = ToolOutput::kept);

}  // namespace stv
