// The restore run: one engine copy per chosen item, back to its place or into a chosen folder.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include "agent/core/human.hpp"
#include "agent/engine/engine.hpp"
#include "agent/engine/file_versions.hpp"
#include "agent/machine/paths.hpp"
#include "agent/machine/restore_place.hpp"
#include "agent/machine/restore_target.hpp"
#include "agent/transfer/clock_refusal.hpp"
#include "agent/transfer/job_runner.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace stv {

namespace {

constexpr std::size_t kMaxLogLines = 20;

constexpr const char* kNoVersionsToRestore =
    "The cloud storage keeps no earlier versions, so nothing can be restored as of an earlier moment.";

// The final path part, trailing "/" ignored: "." for an empty item, "/" for one made only of slashes.
std::string lastName(const std::string& item) {
  if (item.empty()) return ".";
  auto end = item.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  auto slash = item.rfind('/', end);
  auto start = slash == std::string::npos ? 0 : slash + 1;
  return item.substr(start, end - start + 1);
}

// Files and folders that come back without a mode of their own (folders, and anything backed up
// before modes were kept) are made owner-only: a restore never opens up private files. Stored modes
// are narrowed by restoredMode when the files are put in place.
constexpr mode_t kRestoreUmask = 077;

// The last part of a cleaned full path ("" for "/").
std::string lastPart(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The modes kept with the backup come back; the owner kept with them is replaced by the one
// restoring, as giving a file to another owner fails for anyone but root.
std::vector<std::string> restoreOwnerArgs(uid_t uid, gid_t gid) {
  return {"--metadata", "--metadata-set", fmt::format("uid={}", uid), "--metadata-set", fmt::format("gid={}", gid)};
}

// name as an engine filter pattern that matches only itself: glob characters are escaped.
std::string literalPattern(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A moment as the computer's local date and time, for sentences.
std::string localMoment(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Runs fn when the scope ends.
template <class F>
struct atExit {
  F fn;
  ~atExit() { fn(); }
};
template <class F>
atExit(F) -> atExit<F>;

struct restoreTally {
  std::int64_t bytes = 0;
  std::int64_t files = 0;
  std::int64_t errors = 0;
  int good = 0;
  std::vector<std::string> log;
  jobProblems problems;

  void fail(std::string line) {
    errors++;
    if (log.size() < kMaxLogLines) log.push_back(std::move(line));
  }
};

}  // namespace

void JobRunner::runRestore(const Context& stop, Trigger trigger, const std::string& commandID,
                           std::shared_ptr<const RestoreParams> params) {
  JobReport r;
  r.ID = newJobID();
  r.Type = kindName(JobKind::Restore);
  r.Trigger = triggerName(trigger);
  r.CommandID = commandID;
  r.Status = "running";
  r.StartedAt = unixNow();
  r.StoredBytes = -1;
  auto endEarly = [&](std::string message, bool remember) {
    r.Status = outcomeName(Outcome::Failed);
    r.Message = std::move(message);
    r.FinishedAt = unixNow();
    link_.report(r);
    if (remember) records_.addHistory(r);
  };

  if (!params || (params->Items.empty() && !params->Version))
    return endEarly("The restore request was incomplete.", false);
  const RestoreParams& p = *params;
  if (!p.Dest.empty() && !isFullFolderPath(p.Dest)) {
    return endEarly("The restore destination must be the full path of a folder.", true);
  }
  Storage source;
  if (p.Source) {
    source = *p.Source;
  } else {
    auto [s, err] = readCreds(stop);
    if (err) return endEarly(engine_.clean(err.message()), true);
    source = std::move(s);
  }
  engine_.hideStorage(&source);
  bool clockRefused = false;
  if (!engine_.reachable(stop, source, &clockRefused)) {
    return endEarly(clockRefused
                        ? clockRefusal(link_.clockAhead())
                        : "Cloud storage cannot be reached right now. Start the restore again in a few minutes.",
                    true);
  }

  // A moment is honoured only where the storage itself says it keeps versions; the server's word
  // stands only for storage that cannot be asked. Restoring the newest copies instead would bring
  // back something other than was asked, without a word.
  if ((p.At > 0 || p.Version) && !engine_.keepsVersions(stop, source).value_or(source.Versioned)) {
    return endEarly(kNoVersionsToRestore, true);
  }

  auto [job, finishJob] = begin(stop, r);
  auto& finish = finishJob;  // clang 14 cannot capture a structured binding
  auto& jobContext = job;
  atExit finishOnExit{[&finish] { finish(nullptr); }};
  const int transfers = engineTuning().transfers;
  const auto volumes = st_.get().Volumes;
  const auto owner = restoreOwnerArgs(::geteuid(), ::getegid());

  std::map<std::string, int> nameCount;
  for (const auto& item : p.Items) nameCount[lower(lastName(item))]++;

  restoreTally t;
  for (const auto& item : p.Items) {
    if (job.done()) break;
    // A key with "." or ".." parts could make the engine write outside the folder it names.
    if (!validBackupKey(item)) {
      t.fail("An item that is not a valid backup path was skipped.");
      continue;
    }
    std::string rel = item.substr(5);
    const bool folder = item.ends_with('/') || rel.empty();
    std::string target;
    if (!p.Dest.empty()) {
      bool unique = nameCount[lower(lastName(item))] == 1 && !rel.empty();
      target = cleanPath(joinPath(p.Dest, unique ? lastName(item) : rel));
    } else {
      auto [path, err] = keyToPath(kOSName, rel);
      if (err) {
        t.fail(err.message());
        continue;
      }
      target = remapDrive(kOSName, path, volumes);
    }
    if (auto err = checkRestoreTarget(target)) {
      t.fail(err.message());
      continue;
    }
    // The engine writes into a private folder inside the folder that receives the item, made and
    // opened by the agent; the compare with the place itself keeps files that already match from
    // being fetched again.
    const std::string into = folder ? target : dirName(target);
    auto opened = openRestoreFolder(into, target);
    if (opened.second) {
      t.fail(opened.second.message());
      continue;
    }
    const RestoreFolder& place = opened.first;
    const bool asOf = p.At > 0;
    // The item as the path it was backed up from, whatever the destination.
    std::string shownPath = keyToPath(kOSName, rel).first;
    if (shownPath.empty()) shownPath = lastName(item);

    auto copyOnce = [&]() -> int {
      auto [staging, stagingErr] = StagingFolder::make(place.dir.get(), place.path);
      if (stagingErr) {
        t.fail(stagingErr.message());
        return 0;
      }
      // As of a moment the engine finds no single file by its own name; it finds it in a listing of
      // its folder narrowed to that one name.
      const std::string stagedName = lastName(item);
      std::vector<std::string> args;
      if (folder) {
        args = {"copy", remotePath(source, item), staging->path()};
      } else if (asOf) {
        args = {"copy", remotePath(source, item.substr(0, item.rfind('/') + 1)), staging->path()};
      } else {
        args = {"copyto", remotePath(source, item), joinPath(staging->path(), lastPart(target))};
      }
      args.insert(args.end(),
                  {"--transfers", std::to_string(transfers), "--retries", "2", "--low-level-retries", "10"});
      if (!folder && asOf) args.insert(args.end(), {"--include", "/" + literalPattern(stagedName)});
      if (asOf) {
        args.push_back("--s3-version-at");
        args.push_back(utcStamp(p.At));
      }
      std::vector<std::string> dryRun = args;
      args.insert(args.end(), {"--compare-dest", place.path});
      args.insert(args.end(), owner.begin(), owner.end());
      dryRun.push_back("--dry-run");
      auto progress = [&](const engineProgress& p) {
        r.Bytes = t.bytes + p.bytes;
        r.Files = t.files + p.files;
        jobs_.setProgress(r.Bytes, t.bytes + p.totalBytes, r.Files, p.current, p.speed, t.files + p.totalFiles);
      };
      auto [res, err] = engine_.run(jobContext, source, args, progress, kRestoreUmask);
      // The engine names the file as stored; its place may spell it otherwise.
      if (!folder && asOf && lastPart(target) != stagedName) {
        ::renameat(staging->fd(), stagedName.c_str(), staging->fd(), lastPart(target).c_str());
      }
      // Nothing copied is either all matching already or nothing there to copy; the engine's
      // statistics read the same for both. The same copy without the compare, writing nothing,
      // tells them apart.
      bool absent = false;
      if (!err && res.exit == 0 && res.files == 0 && res.errLines.empty() && !jobContext.done()) {
        auto [check, checkErr] = engine_.run(jobContext, source, dryRun, {}, kRestoreUmask);
        absent = !checkErr && check.exit == 0 && check.files == 0 && check.errLines.empty();
      }
      // What the engine wrote is put in place even after a failure or a stop, as it was when the
      // engine wrote there itself; the staging folder goes when this scope ends.
      auto placed = placeEntries(staging->fd(), place.dir.get(), place.path);
      if (err) {
        t.fail(err.message());
      } else {
        t.bytes += res.bytes;
        t.files += res.files;
        for (const auto& line : res.errLines) {
          if (line.Object.empty() && line.Msg.find("Attempt ") != std::string::npos) continue;
          t.fail(shortened(engine_.clean(trimSpace(line.Object + " " + line.Msg))));
        }
        // The engine names files below the folder it writes into; a single file is the target.
        for (const auto& problem : res.problems) {
          t.problems.add(folder ? joinPath(target, problem.object) : target, problemSentence(problem.kind, true));
        }
        t.problems.count += res.problemCount - static_cast<std::int64_t>(res.problems.size());
        if (absent) {
          t.fail(asOf ? fmt::format("{} was not in the backup on {}.", shownPath, localMoment(p.At))
                      : fmt::format("{} is not in the backup.", shownPath));
        } else if (res.exit == 0) {
          t.good++;
        }
      }
      for (const auto& sentence : placed.refused) t.fail(engine_.clean(sentence));
      return placed.linksReplaced;
    };
    // Files that matched through a replaced link were not fetched: once more, now that the folder
    // is real.
    if (copyOnce() > 0 && !job.done()) copyOnce();
  }

  // One version of one file. The engine writes it into a private folder; from there it takes a name
  // free in the receiving folder, never one already there unless the request replaces the file.
  std::string versionPlaced;
  if (p.Version && !job.done()) {
    [&] {
      const RestoreVersion& v = *p.Version;
      if (!validBackupKey(v.Key) || v.Key.ends_with('/') || v.Key.size() <= 5 || v.AtMs <= 0) {
        return t.fail("The version asked for is not one of a file in the backup.");
      }
      const std::string rel = v.Key.substr(5);
      const std::string name = lastName(v.Key);
      std::string shownPath = keyToPath(kOSName, rel).first;
      if (shownPath.empty()) shownPath = name;
      const std::int64_t atSeconds = v.AtMs / 1000;
      const bool beside = p.Dest.empty();
      std::string folder;
      if (beside) {
        auto [path, err] = keyToPath(kOSName, rel);
        if (err) return t.fail(err.message());
        folder = dirName(remapDrive(kOSName, path, volumes));
      } else {
        folder = cleanPath(p.Dest);
      }
      const auto dated = beside && !v.Replace ? std::optional<std::int64_t>(atSeconds) : std::nullopt;
      const std::string firstName = v.Replace ? name : versionFileName(name, dated, 1);
      const std::string target = joinPath(folder, firstName);
      if (auto err = checkRestoreTarget(target)) return t.fail(err.message());
      auto opened = openRestoreFolder(folder, target);
      if (opened.second) return t.fail(opened.second.message());
      const RestoreFolder& place = opened.first;
      auto [staging, stagingErr] = StagingFolder::make(place.dir.get(), place.path);
      if (stagingErr) return t.fail(stagingErr.message());
      // The engine finds no single file as of a moment by its own name; it finds it in a listing of
      // its folder narrowed to that name, as of the last instant of the version's millisecond.
      std::string remote = remotePath(source, v.Key.substr(0, v.Key.rfind('/') + 1));
      if (!remote.ends_with('/')) remote += '/';
      std::vector<std::string> args = {"copy",
                                       remote,
                                       staging->path(),
                                       "--transfers",
                                       std::to_string(transfers),
                                       "--retries",
                                       "2",
                                       "--low-level-retries",
                                       "10",
                                       "--include",
                                       "/" + literalPattern(name),
                                       "--s3-version-at",
                                       versionMoment(v.AtMs)};
      args.insert(args.end(), owner.begin(), owner.end());
      auto progress = [&](std::int64_t bytes, std::int64_t total, std::int64_t files, const std::string& current,
                          double speed) {
        r.Bytes = t.bytes + bytes;
        r.Files = t.files + files;
        jobs_.setProgress(r.Bytes, t.bytes + total, r.Files, current, speed);
      };
      auto [res, err] = engine_.run(jobContext, source, args, progress, kRestoreUmask);
      if (err) return t.fail(err.message());
      t.bytes += res.bytes;
      t.files += res.files;
      for (const auto& line : res.errLines) {
        if (line.Object.empty() && line.Msg.find("Attempt ") != std::string::npos) continue;
        t.fail(shortened(engine_.clean(trimSpace(line.Object + " " + line.Msg))));
      }
      struct stat sb;
      if (::fstatat(staging->fd(), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode)) {
        if (res.exit == 0 && res.errLines.empty() && !jobContext.done()) {
          t.fail(
              fmt::format("The version of {} from {} is no longer in the backup.", shownPath, localMoment(atSeconds)));
        }
        return;
      }
      if (v.Replace) {
        auto placed = placeEntries(staging->fd(), place.dir.get(), place.path);
        for (const auto& sentence : placed.refused) t.fail(engine_.clean(sentence));
        if (placed.refused.empty()) versionPlaced = joinPath(place.path, name);
        if (placed.refused.empty() && res.exit == 0) t.good++;
        return;
      }
      ::fchmodat(staging->fd(), name.c_str(), restoredMode(sb.st_mode & 07777), 0);
      // A link fails where the name is taken, so a file made there meanwhile is not replaced either.
      int linkErr = 0;
      for (int n = 1; n <= 1000; n++) {
        const std::string freeName = versionFileName(name, dated, n);
        if (::linkat(staging->fd(), name.c_str(), place.dir.get(), freeName.c_str(), 0) == 0) {
          versionPlaced = joinPath(place.path, freeName);
          if (res.exit == 0) t.good++;
          return;
        }
        linkErr = errno;
        if (linkErr != EEXIST) break;
      }
      t.fail(fmt::format("{} could not be written ({}).", target, std::strerror(linkErr)));
    }();
  }

  r.Bytes = t.bytes;
  r.Files = t.files;
  r.Errors = t.errors;
  r.FinishedAt = unixNow();
  std::string log;
  for (const auto& line : t.log) log += (log.empty() ? "" : "\n") + line;
  r.Log = engine_.clean(log);

  std::string summary = fmt::format("Restored {} ({}) {}.", plural(t.files, "file"), human(t.bytes),
                                    p.Dest.empty() ? "to the original location" : "to " + p.Dest);
  if (!versionPlaced.empty()) {
    summary = fmt::format("Restored {} ({}) as {}.", plural(t.files, "file"), human(t.bytes), versionPlaced);
  }
  if (job.done() && !stop.done()) {
    r.Status = outcomeName(Outcome::Cancelled);
    r.Message = "Stopped. " + summary;
  } else if (t.good > 0 && t.errors == 0) {
    r.Status = outcomeName(Outcome::Success);
    r.Message =
        t.files > 0 ? summary : "The files at the destination already match the backup; nothing needed to be copied.";
  } else if (t.good > 0) {
    r.Status = outcomeName(Outcome::Warning);
    r.Message = summary + fmt::format(" {} could not be restored; see the details.", plural(t.errors, "item"));
  } else {
    r.Status = outcomeName(Outcome::Failed);
    r.Message = t.log.empty() ? "Nothing could be restored." : engine_.clean(t.log.front());
  }

  if (t.problems.count > 0) records_.keepProblems(r.ID, std::move(t.problems));
  finish(&r);
  link_.report(r);
  log_.logf("restore {}: {}", r.Status, r.Message);
  wake_.kick();
}

}  // namespace stv
