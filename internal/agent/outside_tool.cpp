/*
 * Runs an external program to its end, with no time limit, and either collects its output or lets
 * it write to this process's own.
 */
#include "agent/outside_tool.hpp"

#include "base/subprocess.hpp"

namespace stv {

namespace {

SpawnOptions toolOptions(const std::vector<std::string>& argv) {
  SpawnOptions o;
  o.argv = argv;
  o.env = currentEnvironment();
  o.searchPath = true;
  return o;
}

}  // namespace

ToolRun runTool(const std::vector<std::string>& argv, ToolOutput output) {
  SpawnOptions o = toolOptions(argv);
  if (output == ToolOutput::kept) {
    auto [c, err] = runCaptured(Context::background(), std::move(o));
    // A program that could not start reports the reason in place of its output.
    if (err) return {false, err.message()};
    return {c.status.success(), c.out + c.err};
  }
  o.shareOutput = true;
  auto [child, err] = Subprocess::start(o);
  if (err) return {false, ""};
  return {child->wait(Context::background()).success(), ""};
}

}  // namespace stv
