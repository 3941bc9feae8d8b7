// One backup job: every selected folder synchronised to storage, then one sentence and a status.
#include "agent/transfer/backup.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "agent/core/human.hpp"
#include "agent/engine/engine.hpp"
#include "agent/machine/paths.hpp"
#include "agent/transfer/clock_refusal.hpp"
#include "agent/transfer/job_runner.hpp"
#include "base/durable_file.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"

namespace stv {

namespace {

// Which storage area a count of its bytes is of.
std::string areaOf(const Storage& s) { return sha256Hex(s.Endpoint + "\n" + s.Bucket + "\n" + s.Prefix); }

// The bytes stored in the area of s after a backup that uploaded `uploaded` bytes. With kept
// versions the engine reads every version stored (some ten seconds per hundred thousand), so such
// storage is counted at most once a day; in between each backup adds what it uploaded, as every
// upload is a new version and the agent removes none. What the storage's own rules remove meanwhile,
// or an upload cut off and sent again, is set right by the next count.
std::int64_t storedAfterBackup(EngineRunner& engine, JobRecords& records, const Context& ctx, const Storage& s,
                               std::int64_t uploaded) {
  if (!s.Versioned) return engine.storedSize(ctx, s);
  const std::string area = areaOf(s);
  const std::int64_t now = ctx.unixNow();
  if (auto sum = records.storedAdded(area, uploaded, now)) return *sum;
  const std::int64_t bytes = engine.storedSize(ctx, s);
  if (bytes >= 0) records.storedCounted(area, bytes, now);
  return bytes;
}

constexpr const char* kBuiltInExcludes[] = {
    ".DS_Store",          ".Trash/**",     ".Trashes/**",
    ".Spotlight-V100/**", ".fseventsd/**", ".DocumentRevisions-V100/**",
    "Library/Caches/**",
};

bool automatic(Trigger trigger) { return trigger == Trigger::Schedule || trigger == Trigger::Retry; }

std::string joinLines(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::string out;
  for (const auto* list : {&a, &b}) {
    for (const auto& l : *list) {
      if (!out.empty()) out += '\n';
      out += l;
    }
  }
  return out;
}

}  // namespace

namespace {

// The disk's own folder ("/Volumes/NAME") for a path on one, else empty.
std::string volumeDirOf(const std::string& path, const std::string& volumesRoot) {
  // With the slash at the end, a sibling such as "/VolumesOld/x" does not match "/Volumes".
  std::string prefix = volumesRoot.ends_with('/') ? volumesRoot : volumesRoot + "/";
  if (!path.starts_with(prefix)) return "";
  // For "/Volumes/Disk/Photos" the prefix is 9 long and the next slash is at 13, so 4 characters,
  // "Disk", are taken. Without a further slash find gives npos, and the huge count makes substr
  // take the rest.
  std::string name = path.substr(prefix.size(), path.find('/', prefix.size()) - prefix.size());
  return name.empty() ? "" : prefix + name;
}

// A disk's folder that is not a mount point is what is left while the disk is unplugged: an empty
// folder whose sync would delete the whole backup of it.
bool diskConnected(const std::string& volumeDir, const std::string& volumesRoot) {
  struct stat disk, root;
  // A mounted disk has a device number of its own; a plain folder left behind shares that of the
  // folder around it. A failed stat counts as not connected.
  return ::stat(volumeDir.c_str(), &disk) == 0 && ::stat(volumesRoot.c_str(), &root) == 0 && disk.st_dev != root.st_dev;
}

}  // namespace

std::pair<source, Error> resolveSourceIn(const std::string& path, const std::string& volumesRoot) {
  struct stat sb;
  std::string volumeDir = volumeDirOf(path, volumesRoot);
  auto unavailable = [&](std::string why) {
    return std::pair<source, Error>{
        {},
        Error::fail(fmt::format("{} is not available (disk not connected or folder removed)", path))
            .because(std::move(why))};
  };
  if (::stat(path.c_str(), &sb) != 0) return unavailable(std::strerror(errno));
  if (!volumeDir.empty() && !diskConnected(volumeDir, volumesRoot)) {
    return unavailable(volumeDir + " is not a mounted disk");
  }
  return {{path, ""}, {}};
}

std::pair<source, Error> resolveSource(const std::string& path, const std::map<std::string, std::string>&) {
  return resolveSourceIn(path, "/Volumes");
}

std::string excludesText(const BackupConfig& c) {
  std::string text;
  for (const char* e : kBuiltInExcludes) text += std::string(e) + "\n";
  for (const auto& e : c.Excludes) text += e + "\n";
  return text;
}

std::string JobRunner::writeExcludes(const BackupConfig& c) {
  std::string path = joinPath(dataDir_, "excludes.txt");
  // Declared so: a failed write leaves the last list, or none, which the engine's run reports.
  (void)writeFileDurably(path, excludesText(c), 0600);
  return path;
}

std::vector<std::string> syncArgs(const std::string& src, const std::string& remote, const std::string& excludesPath,
                                  int transfers, std::int64_t bwLimitKbps) {
  std::vector<std::string> a{"sync",
                             src,
                             remote,
                             "--exclude-from",
                             excludesPath,
                             "--skip-links",
                             "--transfers",
                             std::to_string(transfers),
                             "--checkers",
                             "8",
                             "--retries",
                             "2",
                             "--retries-sleep",
                             "10s",
                             "--low-level-retries",
                             "10",
                             "--max-duration",
                             "10h",
                             "--contimeout",
                             "20s",
                             "--timeout",
                             "2m"};
  if (bwLimitKbps > 0) {
    a.push_back("--bwlimit");
    a.push_back(fmt::format("{}k", bwLimitKbps));
  }
  // Modes are kept with the files so that a restore can make private files private again.
  a.push_back("--metadata");
  return a;
}

backupOutcome summarize(const backupTotals& t) {
  std::string base = fmt::format("Backed up {} ({}).", plural(t.files, "file"), human(t.bytes));
  if (t.files == 0) {
    base = t.errors > 0 || t.open > 0 ? "No files were uploaded." : "Everything is already backed up; nothing changed.";
  }
  if (t.cancelled) {
    if (t.files == 0)
      return {Outcome::Cancelled, "Stopped before any file finished uploading. The next backup continues from here."};
    return {Outcome::Cancelled, "Stopped. " + base};
  }
  if (t.succeeded == 0) {
    return {Outcome::Failed, t.firstLogLine.empty() ? "The backup could not run." : t.firstLogLine};
  }
  backupOutcome o{Outcome::Success, base};
  if (t.open > 0) {
    o.status = Outcome::Warning;
    o.message +=
        t.open == 1
            ? " 1 file is open in a program and will be backed up as soon as it is closed."
            : fmt::format(" {} files are open in a program and will be backed up as soon as they are closed.", t.open);
  }
  if (t.errors > 0) {
    o.status = Outcome::Warning;
    o.message += fmt::format(" {} could not be backed up; see the details.", plural(t.errors, "item"));
  }
  return o;
}

// A run's counters and texts while it goes through the folders.
struct JobRunner::backupRun {
  JobReport r;
  backupTotals t;
  std::vector<std::string> logLines;
  std::vector<std::string> notes;
  std::vector<PendingFile> open;
  jobProblems problems;
  // Read once at the start.
  std::map<std::string, std::string> volumes;
  std::string excludes;
  int transfers = 0;
  std::int64_t bwLimitKbps = 0;
};

void JobRunner::failBackup(JobReport& r, const std::string& text) {
  r.Status = outcomeName(Outcome::Failed);
  r.Message = engine_.clean(text);
  r.FinishedAt = unixNow();
  records_.backupFailed();
  link_.report(r);
  records_.addHistory(r);
  log_.logf("backup failed: {}", text);
}

void JobRunner::runBackup(const Context& stop, const jobReq& req) {
  State snap = st_.get();
  backupRun run;
  JobReport& r = run.r;
  r.ID = newJobID();
  r.Type = kindName(JobKind::Backup);
  r.Trigger = triggerName(req.trigger);
  r.CommandID = req.commandID;
  r.Status = "running";
  r.StartedAt = unixNow();
  r.StoredBytes = -1;
  records_.backupStarted(r.StartedAt);

  std::vector<std::string> folders = dedupeFolders(kOSName, snap.Config.Folders);
  if (folders.empty()) {
    if (!automatic(req.trigger)) failBackup(r, "Nothing is selected for backup yet.");
    return;
  }
  auto [s, credErr] = freshCreds(stop);
  if (credErr) {
    bool isBlocked = !link_.session().blocked.empty();
    if (!(isBlocked && automatic(req.trigger))) failBackup(r, credErr.message());
    return;
  }
  engine_.hideStorage(&s);
  bool clockRefused = false;
  if (!engine_.reachable(stop, s, &clockRefused)) {
    link_.dropCreds();
    failBackup(r, clockRefused ? clockRefusal(link_.clockAhead())
                               : "Cloud storage cannot be reached right now. Stavenor tries again automatically.");
    return;
  }

  auto [job, finish] = begin(stop, r);
  log_.logf("backup started ({}), {} folder(s)", triggerName(req.trigger), folders.size());
  run.volumes = snap.Volumes;
  run.excludes = writeExcludes(snap.Config);
  run.transfers = engineTuning().transfers;
  run.bwLimitKbps = snap.Config.BwLimitKbps;
  for (const auto& f : snap.Config.Folders) {
    if (auto [key, err] = pathToKey(kOSName, f); err) {
      run.logLines.push_back(err.message());
      run.t.errors++;
    }
  }
  for (const auto& f : folders) {
    if (job.done()) break;
    syncFolder(job, s, f, run);
  }
  r.Bytes = run.t.bytes;
  r.Files = run.t.files;
  r.FinishedAt = unixNow();

  std::int64_t open = pending_.add(run.open);
  run.t.open = open;
  jobs_.setNotes(run.notes);
  r.Errors = run.t.errors + open;
  r.Log = engine_.clean(joinLines(run.notes, run.logLines));
  run.t.cancelled = job.done() && !stop.done();
  if (!run.logLines.empty()) run.t.firstLogLine = engine_.clean(run.logLines.front());
  backupOutcome o = summarize(run.t);
  r.Status = outcomeName(o.status);
  r.Message = o.message;
  if (o.status == Outcome::Success || o.status == Outcome::Warning) {
    r.StoredBytes = storedAfterBackup(engine_, records_, stop, s, run.t.bytes);
    records_.backupSucceeded(r.FinishedAt);
  } else {
    // What a failed or stopped backup uploaded is stored as well.
    if (s.Versioned) (void)records_.storedAdded(areaOf(s), run.t.bytes, stop.unixNow());
    if (o.status == Outcome::Failed) records_.backupFailed();
  }
  r.FinishedAt = unixNow();
  if (run.problems.count > 0) records_.keepProblems(r.ID, std::move(run.problems));
  finish(&r);
  link_.report(r);
  log_.logf("backup {}: {}", r.Status, r.Message);
  wake_.kick();
}

void JobRunner::syncFolder(const Context& job, Storage& s, const std::string& folder, backupRun& run) {
  auto [key, keyErr] = pathToKey(kOSName, folder);
  auto [src, srcErr] = resolveSource(folder, run.volumes);
  if (keyErr || srcErr) {
    run.logLines.push_back((keyErr ? keyErr : srcErr).message());
    run.t.errors++;
    return;
  }
  if (!src.note.empty()) run.notes.push_back(src.note);
  auto args = syncArgs(src.path, remotePath(s, "data/" + key), run.excludes, run.transfers, run.bwLimitKbps);

  for (int attempt = 1; attempt <= kMaxAttempts && !job.done(); attempt++) {
    const std::int64_t b0 = run.t.bytes, n0 = run.t.files;
    auto progress = [&](const engineProgress& p) {
      jobs_.setProgress(p.bytes + b0, p.totalBytes + b0, p.files + n0, p.current, p.speed, p.totalFiles + n0);
      run.r.Bytes = p.bytes + b0;
      run.r.Files = p.files + n0;
    };
    auto [res, err] = engine_.run(job, s, args, progress);
    if (err) {
      run.logLines.push_back(err.message());
      run.t.errors++;
      return;
    }
    run.t.bytes += res.bytes;
    run.t.files += res.files;
    if (res.timedOut && !job.done()) {
      if (attempt == kMaxAttempts) return;  // neither a success nor an error
      auto [fresh, credErr] = freshCreds(job);
      if (credErr) {
        run.logLines.push_back(credErr.message());
        run.t.errors++;
        return;
      }
      s = fresh;
      continue;
    }
    judge(res, src.path, key, run);
    return;
  }
}

void JobRunner::judge(const engineResult& res, const std::string& src, const std::string& key, backupRun& run) {
  std::int64_t lineErrors = 0;
  if (res.crashed) {
    lineErrors++;
    run.logLines.push_back(src + ": the backup stopped unexpectedly before this folder was complete.");
  }
  for (const auto& l : res.errLines) {
    if (!l.Object.empty() && isOpenFileError(l.Msg)) {
      run.open.push_back({joinPath(src, l.Object), "data/" + key + "/" + l.Object, unixNow()});
    } else if (l.Object.empty() &&
               (contains(l.Msg, "Attempt ") || contains(l.Msg, "not deleting") || contains(l.Msg, "Failed to sync"))) {
      continue;
    } else {
      lineErrors++;
      if (run.logLines.size() < kMaxEngineLogLines) {
        run.logLines.push_back(shortened(engine_.clean(l.Object.empty() ? l.Msg : l.Object + ": " + l.Msg)));
      }
    }
  }
  if (!res.crashed && (res.exit == 0 || (lineErrors == 0 && !res.fatal))) run.t.succeeded++;
  run.t.errors += lineErrors;
  for (const auto& p : res.problems) run.problems.add(joinPath(src, p.object), problemSentence(p.kind, false));
  run.problems.count += res.problemCount - static_cast<std::int64_t>(res.problems.size());
}

}  // namespace stv
