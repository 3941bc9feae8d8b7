/*
 * Runs an outside program to its end or its time limit, either collecting its output or letting it
 * write to this process's own.
 */
#include "agent/machine/outside_tool.hpp"

#include "base/subprocess.hpp"

namespace stv {

namespace {

// A program that overstays its limit is asked to stop, then killed.
constexpr auto kStopGrace = std::chrono::seconds(2);

SpawnOptions toolOptions(const std::vector<std::string>& argv) {
  SpawnOptions o;
  o.argv = argv;
  o.env = currentEnvironment();
  o.searchPath = true;
  return o;
}

}  // namespace

ToolRun runTool(const std::vector<std::string>& argv, ToolOutput output, std::optional<Clock::duration> limit) {
  const Context ctx = limit ? Context::background().withTimeout(*limit) : Context::background();
  SpawnOptions o = toolOptions(argv);
  if (output == ToolOutput::kept) {
    auto [c, err] = runCaptured(ctx, std::move(o), kStopGrace);
    if (err) return {false, err.message()};
    // A program that exits with status 0 after the limit has passed still counts as failed, hence
    // the second test.
    return {c.status.success() && !ctx.done(), c.out + c.err};
  }
  o.shareOutput = true;
  auto [child, err] = Subprocess::start(o);
  // No text is returned in this mode, not even the start error.
  if (err) return {false, ""};
  const bool ok = child->wait(ctx, kStopGrace).success();
  return {ok && !ctx.done(), ""};
}

}  // namespace stv
