/*
 * Copies the running agent executable into the data directory and has launchd keep it running for
 * the logged-in user. install takes a file lock, then compares versions: a kept executable only
 * gets a fresh property list and a start if launchd lacks the service, while a replaced one has
 * its service stopped before any file changes and started after the last. Settings reach the
 * service through the property list, which carriedSettings fills from this process's environment.
 */
#include "agent/install/service.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "agent/core/version.hpp"
#include "agent/install/app_window.hpp"
#include "agent/install/installed_version.hpp"
#include "agent/install/update_trial.hpp"
#include "agent/install/version_order.hpp"
#include "agent/machine/net_route.hpp"
#include "agent/machine/outside_tool.hpp"
#include "base/durable_file.hpp"
#include "base/exe_path.hpp"
#include "base/file_lock.hpp"
#include "base/files.hpp"

namespace stv {

namespace {

constexpr const char* kExecutableName = "stavenor-agent";

// Replaces character by character in one pass, so the ampersand of an entity just written is not
// escaped again: "a&b" becomes "a&amp;b".
std::string xmlText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The output is kept because startService quotes it in its error.
ToolRun launchctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"launchctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runTool(argv, ToolOutput::kept, appSettings().toolLimit);
}

// Copies from to to: a reader of to finds the old executable or the whole new one, never a part.
Error copyExecutable(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errnoError("open " + from, errno);
  // If create fails, the loop is skipped, so the source is still closed before the error is
  // returned.
  auto [out, err] = DurableFile::create(to, 0755);
  char buf[1 << 16];
  while (!err) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errnoError("read " + from, errno);
    if (n <= 0) break;
    err = out.write(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(in);
  if (err) return err;
  // Reached only after the whole source was read and written; an error on the way leaves the file
  // at the target as it was.
  return out.commit();
}

// Tries bootstrap first and the older load command when that fails. The error carries both
// outputs, since either may hold the real reason.
Error startService() {
  ToolRun first = launchctl({"bootstrap", launchdDomain(), plistPath()});
  if (first.ok) return {};
  ToolRun second = launchctl({"load", "-w", plistPath()});
  if (second.ok) return {};
  return Error::fail(fmt::format("could not start the background service: {} {}", first.output, second.output));
}

// A service launchd runs already is left to it (it may be busy starting, or backing up); one it
// does not run is started.
Error startAgain() {
  if (launchctl({"print", serviceTarget()}).ok) return {};
  return startService();
}

Error writePlist(const std::string& program) {
  const std::string plist = plistPath();
  // A new user account may have no LaunchAgents folder yet.
  if (auto err = makeDirs(dirName(plist), 0755)) return err;
  return writeFileDurably(
      plist, servicePlist(program, joinPath(DataDir(), "service.log"), carriedSettings(readSettings())), 0644);
}

}  // namespace

std::string installedBinary() { return joinPath(DataDir(), kExecutableName); }

std::string plistPath() {
  return joinPath(joinPath(joinPath(homeFolder(), "Library"), "LaunchAgents"), fmt::format("{}.plist", kServiceLabel));
}

std::string launchdDomain() { return "gui/" + std::to_string(::getuid()); }

std::string serviceTarget() { return launchdDomain() + "/" + kServiceLabel; }

// KeepAlive makes launchd start the program again whenever it exits, which an update relies on
// when it ends the process with status 3. Names, values and paths are escaped here; env is
// inserted as it is because it already holds markup.
std::string servicePlist(const std::string& program, const std::string& errorLog, const EnvList& settings) {
  std::string env = "<key>STV_SERVICE</key><string>1</string>";
  for (const auto& [name, value] : settings)
    env += fmt::format("<key>{}</key><string>{}</string>", xmlText(name), xmlText(value));
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key><string>{}</string>\n"
      "\t<key>ProgramArguments</key><array><string>{}</string><string>service</string></array>\n"
      "\t<key>EnvironmentVariables</key><dict>{}</dict>\n"
      "\t<key>RunAtLoad</key><true/>\n"
      "\t<key>KeepAlive</key><true/>\n"
      "\t<key>ProcessType</key><string>Background</string>\n"
      "\t<key>StandardErrorPath</key><string>{}</string>\n"
      "</dict>\n"
      "</plist>\n",
      kServiceLabel, xmlText(program), env, xmlText(errorLog));
}

EnvList carriedSettings(const Settings& settings) {
  EnvList out = settings.given;
  for (const char* name : kNetVariables) {
    const char* value = std::getenv(name);
    // A variable set to an empty text counts as not set.
    if (value && *value) out.emplace_back(name, value);
  }
  // The service starts in "/": a relative path would name another file there.
  for (auto& [name, value] : out) {
    // The data folder comes from the settings in use, the certificate file from its own value.
    if (name == "STV_AGENT_DIR") value = cleanPath(absoluteFromStart(settings.dataDir));
    if (name == "STV_CA_FILE") value = cleanPath(absoluteFromStart(value));
  }
  return out;
}

Error install() {
  auto running = appSettings().program.empty() ? executablePath() : appSettings().program;
  if (!running) return Error::fail("cannot find executable path");
  const std::string target = installedBinary();
  if (auto err = makeDirs(dirName(target), 0755)) return err;
  // Two apps opened at once take turns; the second finds the first one's agent in place.
  auto [lock, lockErr] =
      FileLock::acquire(Context::background().withTimeout(appSettings().installLockWait), installLockPath(DataDir()));
  if (lockErr) return lockErr;
  removeLeftoverTemps(target);
  const std::string installed = versionOfExecutable(target);
  // Equal versions keep the installed file: 1.4.0 over 1.4.0 copies nothing, 1.10.0 over 1.9.0
  // does. A missing file or one without a readable version gives "" and is replaced. The installed
  // agent itself never copies onto its own file.
  const bool replace = *running != target && (installed.empty() || newer(kAgentVersion, installed));
  if (!replace) {
    // Written even when the executable stays, so that changed settings get into the list.
    if (auto err = writePlist(target)) return err;
    return startAgain();
  }
  // The result is ignored because a first install has no service to stop.
  launchctl({"bootout", serviceTarget()});
  // The service is stopped: what it was fetching or trying goes with the executable it replaces,
  // as does a ".new" that an install of an earlier version left.
  removeLeftoverTemps(target + ".new");
  dropTrial(DataDir());
  ::unlink((target + ".new").c_str());
  if (auto err = copyExecutable(*running, target)) return err;
  // Also unchecked: xattr fails when the file has no such attribute, which is no reason to stop.
  runTool({"xattr", "-d", "com.apple.quarantine", target}, ToolOutput::kept, appSettings().toolLimit);
  // The list must follow the executable and precede the start, as launchd runs the program as soon
  // as it loads the list.
  if (auto err = writePlist(target)) return err;
  return startService();
}

// Stopping comes through launchd, since KeepAlive would revive a process that merely ended.
// Neither result is checked, so a missing service or list is no error.
void uninstall() {
  launchctl({"bootout", serviceTarget()});
  ::unlink(plistPath().c_str());
}

}  // namespace stv
