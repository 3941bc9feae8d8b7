// One run of the engine: its arguments, its environment and its log read as it arrives.
#include <fmt/format.h>
#include <sys/stat.h>

#include "agent/engine/engine.hpp"
#include "agent/engine/engine_runner.hpp"
#include "base/durable_file.hpp"
#include "base/files.hpp"
#include "base/lines.hpp"
#include "base/subprocess.hpp"

namespace stv {

EngineRunner::EngineRunner(std::string dataDir, std::string override, std::string server, const Logger& log,
                           const Timing& timing)
    : dataDir_(std::move(dataDir)),
      override_(std::move(override)),
      server_(std::move(server)),
      log_(log),
      timing_(timing) {}

std::string EngineRunner::confPath() const { return joinPath(dataDir_, "engine.conf"); }

namespace {

// Creates the empty engine configuration file once; the engine needs one to exist.
Error ensureEngineConf(const std::string& dir, const std::string& path) {
  struct stat sb;
  if (::stat(path.c_str(), &sb) == 0) return {};
  if (auto err = makeDirs(dir, 0755)) return err;
  return writeFileDurably(path, "", 0600);
}

}  // namespace

std::pair<engineResult, Error> EngineRunner::run(const Context& ctx, const Storage& s,
                                                 const std::vector<std::string>& args, const ProgressFn& progress,
                                                 std::optional<mode_t> umask) {
  auto [program, err] = path(ctx);
  if (err) return {engineResult{}, err};
  hideStorage(&s);
  std::string conf = confPath();
  // The run goes ahead: without the file the engine fails with a message of its own, which is reported.
  if (auto confErr = ensureEngineConf(dataDir_, conf)) log_.logf("engine configuration: {}", confErr.detail());

  SpawnOptions o;
  o.argv = {program,  "--config", conf, "--use-json-log",    "--log-level",
            "NOTICE", "--stats",  "3s", "--stats-log-level", "NOTICE"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = engineEnv(s, net_);
  o.searchPath = true;  // a bare name in STV_ENGINE is looked up in PATH
  o.pipeStderr = true;
  o.umask = umask;
  auto [proc, startErr] = Subprocess::start(o);
  if (startErr)
    return {engineResult{}, Error::fail(fmt::format("The backup engine could not start: {}", startErr.message()))};

  engineResult r;
  LineSplitter lines(64 * 1024, 4 * 1024 * 1024);
  auto take = [&](std::string_view line) { takeEngineLine(line, r, progress); };
  ExitStatus st = proc->waitReading(
      ctx, proc->stderrFd(), [&](std::string_view piece) { lines.feed(piece, take); }, grace_);
  lines.finish(take);
  r.exit = st.exited ? st.code : -1;
  if (r.exit == 10) r.timedOut = true;
  if (!st.exited && !ctx.done()) {
    r.crashed = true;
    log_.logf("the engine ended by signal {}", st.signal);
  }
  return {std::move(r), Error{}};
}

}  // namespace stv
