/*
 * Carries an update trial from record to outcome through one JSON file in the data folder.
 * beginTrial writes it, trialAtStart reads it at a service start and either counts another start
 * of the new executable or ends the trial, and confirmTrial moves that executable into place. The
 * record names the installed executable, and the download is found by adding .new to that path.
 * The record is removed last, so an interrupted step leaves something the next start can finish.
 */
#include "agent/install/update_trial.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/durable_file.hpp"
#include "base/file_lock.hpp"
#include "base/files.hpp"

namespace stv {

namespace {

constexpr const char* kTrialFile = "update-trial.json";
constexpr const char* kRefusedFile = "update-refused";
// Every holder of the lock works on local files for moments; a wait longer than this means a
// stuck holder, and a start must go on without it.
constexpr auto kLockWait = std::chrono::seconds(30);

std::string trialPath(const std::string& dataDir) { return joinPath(dataDir, kTrialFile); }

// A missing file, undecodable JSON and an empty version or path all count as no trial, so callers
// can build paths from Exe without checking it.
std::optional<UpdateTrial> readTrial(const std::string& dataDir) {
  auto text = readFile(trialPath(dataDir));
  if (!text) return std::nullopt;
  UpdateTrial t;
  if (json::decode(*text, t) || t.Version.empty() || t.Exe.empty()) return std::nullopt;
  return t;
}

void removeTrial(const std::string& dataDir) {
  ::unlink(trialPath(dataDir).c_str());
  syncDir(dataDir);
}

// Sets the trial's version aside and removes its executable; the lock is held.
void refuse(const std::string& dataDir, const UpdateTrial& t, const std::string& why, Logger& log) {
  log.logf("update: {} {}; it is set aside and this version keeps running", t.Version, why);
  if (auto err = writeFileDurably(joinPath(dataDir, kRefusedFile), t.Version, 0644)) {
    log.logf("update: {}", err.message());
  }
  ::unlink((t.Exe + ".new").c_str());
  removeTrial(dataDir);
}

// A failed wait is logged and the lock comes back unheld, so a caller that depends on it must ask
// held().
FileLock lockFor(const std::string& dataDir, Logger& log) {
  auto [lock, err] = FileLock::acquire(Context::background().withTimeout(kLockWait), installLockPath(dataDir));
  if (err) log.logf("update: {}", err.message());
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(lock);
}

}  // namespace

const json::Fields<UpdateTrial>& UpdateTrial::jsonFields() {
  static const json::Fields<UpdateTrial> f{
      json::field("version", &UpdateTrial::Version),
      json::field("exe", &UpdateTrial::Exe),
      json::field("starts", &UpdateTrial::Starts),
      json::field("last_start", &UpdateTrial::LastStart),
  };
  return f;
}

ExeSteps::ExeSteps()
    : rename([](const char* from, const char* to) { return ::rename(from, to); }),
      link([](const char* from, const char* to) { return ::link(from, to); }) {}

std::string installLockPath(const std::string& dataDir) { return joinPath(dataDir, "install.lock"); }

Error beginTrial(const std::string& dataDir, const std::string& version, const std::string& exe) {
  UpdateTrial t;
  t.Version = version;
  t.Exe = exe;
  return writeFileDurably(trialPath(dataDir), json::encode(t), 0644);
}

TrialStart trialAtStart(const std::string& dataDir, const std::string& self, std::int64_t now, Logger& log) {
  if (!readTrial(dataDir)) return {};
  FileLock lock = lockFor(dataDir, log);
  if (!lock.held()) return {};
  // Read again, as another process may have ended or replaced the trial during the wait for the
  // lock.
  auto t = readTrial(dataDir);
  if (!t) return {};
  const std::string fresh = t->Exe + ".new";
  if (t->Version == self) {
    if (entryExists(fresh)) return {"", t->Exe};
    removeTrial(dataDir);  // it was moved into place; only the record was left
    return {};
  }
  if (!entryExists(fresh)) {
    removeTrial(dataDir);
    return {};
  }
  // With LastStart 1000, a start at 1600 is 600 seconds later and clears the count, while one at
  // 1599 keeps it.
  if (t->LastStart > 0 && now - t->LastStart >= std::chrono::seconds(kTrialRanLong).count()) t->Starts = 0;
  // Three starts are allowed and leave the count at 3; the fourth finds it there and refuses the
  // version.
  if (t->Starts >= kTrialStarts) {
    refuse(dataDir, *t, fmt::format("did not start {} times", t->Starts), log);
    return {};
  }
  t->Starts++;
  t->LastStart = now;
  // The count reaches the disk before the new executable is run, so a crash during its start is
  // still counted.
  if (auto err = writeFileDurably(trialPath(dataDir), json::encode(*t), 0644)) {
    // A start that cannot be counted could repeat for ever: no trial without the count.
    refuse(dataDir, *t, "could not be counted (" + err.message() + ")", log);
    return {};
  }
  return {fresh, ""};
}

void giveUpTrial(const std::string& dataDir, const std::string& why, Logger& log) {
  FileLock lock = lockFor(dataDir, log);
  if (auto t = readTrial(dataDir)) refuse(dataDir, *t, why, log);
}

Error confirmTrial(const std::string& dataDir, const std::string& self, const ExeSteps& steps, Logger& log) {
  auto t = readTrial(dataDir);
  if (!t || t->Version != self) return {};
  auto [lock, lockErr] = FileLock::acquire(Context::background().withTimeout(kLockWait), installLockPath(dataDir));
  if (lockErr) return lockErr;
  t = readTrial(dataDir);
  if (!t || t->Version != self) return {};
  const std::string fresh = t->Exe + ".new", old = t->Exe + ".old";
  // EXE stays in place throughout: a second name for it first, then one rename over it.
  ::unlink(old.c_str());
  // link fails when its target exists, hence the removal of an older copy just before.
  if (steps.link(t->Exe.c_str(), old.c_str()) != 0) return errnoError("link " + t->Exe, errno);
  if (steps.rename(fresh.c_str(), t->Exe.c_str()) != 0) {
    // errno is read before the unlink below, which could overwrite it.
    Error err = errnoError("rename " + fresh, errno);
    ::unlink(old.c_str());
    return err;
  }
  syncDir(dirName(t->Exe));
  // A stop just before this leaves a record without its .new file, which trialAtStart clears.
  removeTrial(dataDir);
  log.logf("update: {} started and answered; the previous version is kept as {}", self, old);
  return {};
}

bool trialPending(const std::string& dataDir) { return readTrial(dataDir).has_value(); }

std::string refusedVersion(const std::string& dataDir) {
  return readFile(joinPath(dataDir, kRefusedFile)).value_or("");
}

void dropTrial(const std::string& dataDir) {
  if (auto t = readTrial(dataDir)) ::unlink((t->Exe + ".new").c_str());
  removeTrial(dataDir);
}

}  // namespace stv
