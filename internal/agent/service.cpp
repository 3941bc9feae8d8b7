/*
 * Puts the running program in the data directory and has launchd keep it running for the current
 * user. install() goes in a fixed order: unload the old service, copy the program, write the
 * property list, then load it, since launchd reads the list and starts the program as soon as it
 * is loaded. The label, the launchd domain and the list's path come from small helpers that
 * install and removal share, so both act on the same service.
 */
#include "agent/service.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/agent.hpp"
#include "agent/outside_tool.hpp"
#include "base/exe_path.hpp"
#include "base/files.hpp"

namespace stv {

namespace {

constexpr const char* kExecutableName = "stavenor-agent";

// Works character by character on the input, so an ampersand it has just written is not escaped a
// second time.
std::string xmlText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Copies from into to + ".new", on disk before it takes to's place, so that launchd never finds a
// partial program there.
Error copyExecutable(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errnoError("open " + from, errno);
  const std::string fresh = to + ".new";
  // A fresh file, so that a leftover (or a link planted in its place) is never written through.
  ::unlink(fresh.c_str());
  int out = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (out < 0) {
    Error err = errnoError("create " + fresh, errno);
    ::close(in);
    return err;
  }
  ::fchmod(out, 0755);  // the umask may have narrowed it
  char buf[1 << 16];
  Error err;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errnoError("read " + from, errno);
    if (n <= 0) break;
    if (!writeAll(out, std::string_view(buf, static_cast<size_t>(n)))) {
      err = errnoError("write " + fresh, errno);
      break;
    }
  }
  ::close(in);
  // The first error wins and the later steps are skipped, except close, which must run in any
  // case. The rename thus happens only after the data was written, flushed and closed without
  // error; until then the old program stays in place.
  if (!err && ::fsync(out) != 0) err = errnoError("write " + fresh, errno);
  if (::close(out) != 0 && !err) err = errnoError("write " + fresh, errno);
  if (!err && ::rename(fresh.c_str(), to.c_str()) != 0) err = errnoError("rename " + fresh, errno);
  if (err) {
    ::unlink(fresh.c_str());
    return err;
  }
  // The rename itself is an entry in the directory, which needs its own sync to survive a power
  // loss.
  syncDir(dirName(to));
  return {};
}

// Tries the newer launchctl command first and the older one if that fails. When both fail, the
// error carries both outputs, because either may hold the real reason.
Error startService() {
  ToolRun first = runTool({"launchctl", "bootstrap", launchdDomain(), plistPath()});
  if (first.ok) return {};
  ToolRun second = runTool({"launchctl", "load", "-w", plistPath()});
  if (second.ok) return {};
  return Error::fail(fmt::format("could not start the background service: {} {}", first.output, second.output));
}

}  // namespace

std::string installedBinary() { return joinPath(DataDir(), kExecutableName); }

std::string plistPath() {
  return joinPath(joinPath(joinPath(homeFolder(), "Library"), "LaunchAgents"), std::string(kServiceLabel) + ".plist");
}

std::string launchdDomain() { return "gui/" + std::to_string(::getuid()); }

std::string serviceTarget() { return launchdDomain() + "/" + kServiceLabel; }

std::string servicePlist(const std::string& program, const std::string& errorLog) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key><string>{}</string>\n"
      "\t<key>ProgramArguments</key><array><string>{}</string><string>service</string></array>\n"
      "\t<key>EnvironmentVariables</key><dict><key>STV_SERVICE</key><string>1</string></dict>\n"
      "\t<key>RunAtLoad</key><true/>\n"
      "\t<key>KeepAlive</key><true/>\n"
      "\t<key>ProcessType</key><string>Background</string>\n"
      "\t<key>StandardErrorPath</key><string>{}</string>\n"
      "</dict>\n"
      "</plist>\n",
      kServiceLabel, xmlText(program), xmlText(errorLog));
}

Error install() {
  auto running = executablePath();
  if (!running) return Error::fail("cannot find executable path");
  const std::string target = installedBinary();
  if (auto err = makeDirs(dirName(target), 0755)) return err;
  // The result is ignored because on a first install there is nothing to unload. It has to come
  // before startService(), as launchd refuses to bootstrap a label that is still loaded.
  runTool({"launchctl", "bootout", serviceTarget()});
  // When the installed copy itself runs install(), source and target are the same file and there
  // is nothing to copy.
  if (*running != target) {
    if (auto err = copyExecutable(*running, target)) return err;
    runTool({"xattr", "-d", "com.apple.quarantine", target});
  }
  const std::string plist = plistPath();
  if (auto err = makeDirs(dirName(plist), 0755)) return err;
  if (auto err = writeFileAtomic(plist, servicePlist(target, joinPath(DataDir(), "service.log")), 0644)) return err;
  return startService();
}

void uninstall() {
  runTool({"launchctl", "bootout", serviceTarget()});
  ::unlink(plistPath().c_str());
}

}  // namespace stv
