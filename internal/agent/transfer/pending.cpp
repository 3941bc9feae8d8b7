/*
 * Retries files that a backup found open. Each pass tests the waiting files, uploads the readable
 * ones as one job and then removes from the queue those uploaded, gone or too old. The set of keys
 * to drop is filled by both the pass and the upload, and whatever is not in it waits for a later
 * pass.
 */
#include "agent/transfer/pending.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/core/human.hpp"
#include "agent/engine/engine.hpp"
#include "agent/transfer/job_runner.hpp"
#include "base/env.hpp"

namespace stv {

namespace {

std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Gives whether a byte can be read, then whether the path no longer exists. Other open errors,
// such as a denied permission, give false for both, so the file stays queued.
std::pair<bool, bool> canRead(const std::string& path) {
  // Non-blocking, so that a path that is now a pipe or a device cannot hold the loop forever.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {false, errno == ENOENT};
  struct stat sb;
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    return {false, false};
  }
  char byte;
  ssize_t n;
  do {
    n = ::read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // An empty file reads 0 bytes and counts as readable; only a failed read, -1, does not.
  return {n >= 0, false};
}

void JobRunner::pendingLoop(const Context& stop) {
  while (stop.sleepFor(timing_.pendingEvery)) pendingPass(stop);
}

void JobRunner::pendingPass(const Context& stop) {
  const std::vector<PendingFile> waiting = pending_.list();
  if (waiting.empty() || !link_.enrolled() || jobs_.busy()) return;
  const std::int64_t t = unixNow();
  std::vector<PendingFile> ready;
  std::set<std::string> drop;
  for (const auto& p : waiting) {
    auto [readable, gone] = canRead(p.Path);
    // Age is tested before readability, so a file past the limit is dropped even if it could now
    // be read.
    if (gone || p.Since < t - kMaxPendingAge) {
      drop.insert(p.Key);
    } else if (readable && ready.size() < kMaxReadyPerPass) {
      ready.push_back(p);
    }
  }
  if (!ready.empty()) uploadPending(stop, ready, drop);
  if (drop.empty()) return;
  pending_.drop(drop);
  wake_.kick();
}

void JobRunner::uploadPending(const Context& ctx, const std::vector<PendingFile>& ready, std::set<std::string>& drop) {
  auto [s, err] = freshCreds(ctx);
  // Nothing has been reported yet, so the job leaves no trace and the ready files stay queued.
  if (err) return;
  JobReport r;
  r.ID = newJobID();
  r.Type = kindName(JobKind::Backup);
  r.Trigger = triggerName(Trigger::Queue);
  r.Status = "running";
  r.StartedAt = unixNow();
  r.StoredBytes = -1;
  auto [job, finish] = begin(ctx, r);

  std::int64_t bytes = 0, files = 0;
  for (const auto& f : ready) {
    if (job.done()) break;
    const std::string name = baseName(f.Path);
    auto progress = [&](std::int64_t b, std::int64_t total, std::int64_t n, const std::string&, double speed) {
      // The engine counts each file from zero; adding the finished files' sums keeps the job's
      // figures from falling back when the next one starts.
      jobs_.setProgress(b + bytes, total + bytes, n + files, name, speed);
    };
    auto [res, runErr] =
        engine_.run(job, s, {"copyto", f.Path, remotePath(s, f.Key), "--retries", "1", "--metadata"}, progress);
    // A failed file adds nothing to the totals and its key is not dropped, so it is tried again.
    if (runErr || res.exit != 0) continue;
    bytes += res.bytes;
    files++;
    drop.insert(f.Key);
  }
  r.FinishedAt = unixNow();
  if (files == 0) {
    // No report is passed, so the mark is cleared without a history entry; the server was told the
    // job is running and still gets its end.
    finish(nullptr);
    r.Status = outcomeName(Outcome::Cancelled);
    r.Message = "The waiting files are still in use.";
    link_.report(r);
    return;
  }
  r.Status = outcomeName(Outcome::Success);
  r.Bytes = bytes;
  r.Files = files;
  r.Message = fmt::format("Backed up {} that had been open in a program ({}).", plural(files, "file"), human(bytes));
  finish(&r);
  link_.report(r);
  log_.logf("queued files uploaded: {}", files);
}

}  // namespace stv
