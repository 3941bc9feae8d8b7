// Self-update: asks the server for a newer agent, downloads and checks it, swaps it in and exits 3
// so that launchd starts the new executable.
#include "agent/update.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "agent/agent.hpp"
#include "base/duration.hpp"
#include "base/exe_path.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/sha256.hpp"

namespace stv {

namespace {

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A dotted part as a decimal number without leading zeros; "" (zero) when not a number.
std::string_view numberOf(std::string_view part) {
  if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return {};
  auto first = part.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view{} : part.substr(first);
}

std::string_view partAt(std::string_view v, size_t index) {
  for (size_t i = 0; i < index; ++i) {
    auto dot = v.find('.');
    if (dot == std::string_view::npos) return {};
    v.remove_prefix(dot + 1);
  }
  return v.substr(0, v.find('.'));
}

size_t partCount(std::string_view v) { return static_cast<size_t>(std::count(v.begin(), v.end(), '.')) + 1; }

// Compares two numbers written without leading zeros: -1, 0 or 1.
int compareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Error unexpectedEnd(const std::string& why) { return Error::fail("unexpected end of data: " + why); }

}  // namespace

bool takeOffer(const UpdateInfo& info, const std::string& server) {
  return !info.Version.empty() && !info.URL.empty() && info.SHA256.size() == 64 && newer(info.Version, kAgentVersion) &&
         info.URL.starts_with(server + "/");
}

bool newer(std::string_view a, std::string_view b) {
  size_t n = std::max(partCount(a), partCount(b));
  for (size_t i = 0; i < n; ++i) {
    int c = compareNumbers(numberOf(partAt(a, i)), numberOf(partAt(b, i)));
    if (c != 0) return c > 0;
  }
  return false;
}

bool installedAsService() { return !envOrEmpty("STV_SERVICE").empty(); }

bool updatesWanted() { return envOrEmpty("STV_NO_UPDATE").empty() && installedAsService(); }

Clock::duration updateFirstWait() {
  auto d = parseDuration(envOrEmpty("STV_UPDATE_FIRST"));
  if (!d || *d <= Clock::duration::zero()) return kUpdateFirstDefault;
  return *d;
}

Updater::Updater()
    : rename([](const char* from, const char* to) { return ::rename(from, to); }),
      exit([](int status) {
        std::fflush(nullptr);
        std::_Exit(status);
      }) {}

void Agent::updateLoop(const Context& stop) {
  if (!updatesWanted()) return;
  Clock::duration wait = updateFirstWait();
  while (stop.sleepFor(wait)) {
    if (busy()) {
      wait = timing.updateBusyRetry;
      continue;
    }
    if (auto err = selfUpdate(stop)) logf.logf("update: {}", err.message());
    wait = timing.updateEvery;
  }
}

Error Agent::selfUpdate(const Context& ctx) {
  UpdateInfo info;
  std::string path = fmt::format("/api/agent/update?os={}&arch={}", kOSName, kArchName);
  if (auto err = call<NoBody, UpdateInfo>(ctx, "GET", path, nullptr, &info)) return err;
  if (!takeOffer(info, server)) return {};
  std::string exe = updater.exePath;
  if (exe.empty()) {
    auto found = executablePath();
    if (!found) return Error::fail("cannot find executable path");
    exe = *found;
  }
  if (auto err = downloadUpdate(ctx, info, exe + ".new")) return err;
  if (auto err = swapExecutable(exe)) return err;
  logf.logf("updated {} -> {}; restarting", kAgentVersion, info.Version);
  updater.exit(3);
  return {};
}

// Writes the offered executable to dest, on disk before it counts; removed unless its digest matches.
Error Agent::downloadUpdate(const Context& ctx, const UpdateInfo& info, const std::string& dest) const {
  // A fresh file, so that a leftover (or a link planted in its place) is never written through.
  ::unlink(dest.c_str());
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) return errnoError("create " + dest, errno);
  ::fchmod(fd, 0755);  // the umask may have narrowed it

  long status = 0;
  bool writeFailed = false;
  Sha256 digest;
  HttpRequest req;
  req.url = info.URL;
  req.onHead = [&](long st, std::int64_t) {
    status = st;
    return st == 200;
  };
  req.onBody = [&](std::string_view chunk) {
    digest.add(chunk);
    if (writeAll(fd, chunk)) return true;
    writeFailed = true;
    return false;
  };
  HttpClient client(std::chrono::duration_cast<std::chrono::milliseconds>(timing.updateDownloadTimeout));
  HttpResponse resp;
  Error sendErr = client.send(ctx, req, resp);
  bool synced = ::fsync(fd) == 0;
  bool closed = ::close(fd) == 0;

  Error err;
  if (status == 0 && sendErr) {
    err = sendErr;
  } else if (status != 200) {
    err = unexpectedEnd(fmt::format("status {}", status));
  } else if (sendErr || writeFailed || !synced || !closed) {
    err = unexpectedEnd(sendErr ? sendErr.message() : "could not write " + dest);
  } else if (digest.hex() != info.SHA256) {
    err = unexpectedEnd("the digest does not match");
  }
  if (err) ::unlink(dest.c_str());
  return err;
}

// exe becomes exe.old and exe.new becomes exe; on a failed second step exe.old goes back.
Error Agent::swapExecutable(const std::string& exe) const {
  const std::string fresh = exe + ".new", old = exe + ".old";
  ::unlink(old.c_str());
  if (updater.rename(exe.c_str(), old.c_str()) != 0) {
    Error err = errnoError("rename " + exe, errno);
    ::unlink(fresh.c_str());
    return err;
  }
  if (updater.rename(fresh.c_str(), exe.c_str()) != 0) {
    Error err = errnoError("rename " + fresh, errno);
    ::rename(old.c_str(), exe.c_str());
    syncDir(dirName(exe));
    return err;
  }
  syncDir(dirName(exe));
  return {};
}

}  // namespace stv
