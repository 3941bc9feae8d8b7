// Self-update: takes an offer, downloads and checks it, puts it on trial beside the installed
// executable and exits 3; confirms a trial once this agent has polled.
#include "agent/install/self_update.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "agent/core/version.hpp"
#include "agent/install/version_order.hpp"
#include "base/exe_path.hpp"
#include "base/file_lock.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/sha256.hpp"

namespace stv {

namespace {

Error unexpectedEnd(const std::string& why) { return Error::fail("unexpected end of data: " + why); }

}  // namespace

bool takeOffer(const UpdateInfo& info, const std::string& server) {
  return !info.Version.empty() && !info.URL.empty() && info.SHA256.size() == 64 && newer(info.Version, kAgentVersion) &&
         info.URL.starts_with(server + "/");
}

Updater::Updater()
    : exit([](int status) {
        std::fflush(nullptr);
        std::_Exit(status);
      }) {}

Error SelfUpdater::take(const Context& ctx, const UpdateInfo& info) {
  if (!takeOffer(info, server_)) return {};
  // A version that failed its trial here is not fetched again; one on trial waits for its verdict.
  if (info.Version == refusedVersion(dataDir_) || trialPending(dataDir_)) return {};
  std::string exe = seams_.exePath;
  if (exe.empty()) {
    auto found = executablePath();
    if (!found) return Error::fail("cannot find executable path");
    exe = *found;
  }
  removeLeftoverTemps(exe + ".new");  // of a download cut off with the process; no other one runs
  auto [fresh, createErr] = DurableFile::create(exe + ".new", 0755);
  if (createErr) return createErr;
  if (auto err = download(ctx, info, fresh)) return err;
  // The lock keeps an app's install from crossing this; it ends with the process.
  auto [lock, lockErr] = FileLock::acquire(ctx.withTimeout(timing_.updateLockWait), installLockPath(dataDir_));
  if (lockErr) return lockErr;
  if (auto err = fresh.commit()) return err;
  if (auto err = beginTrial(dataDir_, info.Version, exe)) {
    ::unlink((exe + ".new").c_str());
    return err;
  }
  log_.logf("updated {} -> {}; restarting", kAgentVersion, info.Version);
  seams_.exit(3);
  return {};
}

Error SelfUpdater::download(const Context& ctx, const UpdateInfo& info, DurableFile& dest) const {
  long status = 0;
  std::int64_t limit = kUpdateMaxBytes, received = 0;
  bool tooLarge = false;
  Error writeErr;
  Sha256 digest;
  HttpRequest req;
  req.url = info.URL;
  req.onHead = [&](long st, std::int64_t length) {
    status = st;
    if (length > kUpdateMaxBytes) tooLarge = true;
    if (length >= 0) limit = std::min(limit, length);
    return st == 200 && !tooLarge;
  };
  req.onBody = [&](std::string_view chunk) {
    received += static_cast<std::int64_t>(chunk.size());
    if (received > limit) {
      tooLarge = true;
      return false;
    }
    digest.add(chunk);
    writeErr = dest.write(chunk);
    return !writeErr;
  };
  HttpClient client(std::chrono::duration_cast<std::chrono::milliseconds>(timing_.updateDownloadTimeout));
  HttpResponse resp;
  Error sendErr = client.send(ctx, req, resp);

  if (status == 0 && sendErr) return sendErr;
  if (status != 200) return unexpectedEnd(fmt::format("status {}", status));
  if (tooLarge) return unexpectedEnd(fmt::format("the download is larger than {} bytes", limit));
  if (sendErr) return unexpectedEnd(sendErr.message());
  if (writeErr) return unexpectedEnd(writeErr.message());
  if (digest.hex() != info.SHA256) return unexpectedEnd("the digest does not match");
  return {};
}

void SelfUpdater::confirmOnce() {
  if (trialChecked_) return;
  trialChecked_ = true;
  if (auto err = confirmTrial(dataDir_, kAgentVersion, seams_.steps, log_)) log_.logf("update: {}", err.message());
}

}  // namespace stv
