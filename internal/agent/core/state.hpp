#pragma once
// The persisted state: one record in memory, mirrored to secure/state.json after every change.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.hpp"
#include "shared/types.hpp"

namespace stv {

namespace test {
struct StateWriter;
}

struct PendingFile {
  std::string Path;
  std::string Key;
  std::int64_t Since = 0;
  static const json::Fields<PendingFile>& jsonFields();
};

// A file a job could not copy, and why, in the agent's own words.
struct JobProblem {
  std::string Path;
  std::string Reason;
  static const json::Fields<JobProblem>& jsonFields();
};

struct LocalJob {
  std::string Type;
  std::string Status;
  std::int64_t Started = 0;
  std::int64_t Finished = 0;
  std::int64_t Bytes = 0;
  std::int64_t Files = 0;
  std::string Message;
  std::string ID{};  // the job's report id; empty for entries of older agents and cut-off jobs
  // The first files the job could not copy (kMaxJobProblems, kMaxJobProblemBytes of text), and how
  // many there were in all.
  std::vector<JobProblem> Problems{};
  std::int64_t ProblemCount = 0;
  static const json::Fields<LocalJob>& jsonFields();
};

// What the storage area was last counted to hold with its kept versions, and what backups uploaded
// to it since: counting reads every version stored, so it is not done after every backup.
struct StoredCount {
  std::string Area;            // the area counted: a digest of its endpoint, bucket and prefix
  std::int64_t Bytes = -1;     // as counted, plus the uploads since; -1: unknown
  std::int64_t CountedAt = 0;  // Unix seconds
  static const json::Fields<StoredCount>& jsonFields();
};

// When the person was last told of backups in trouble (Unix seconds, 0: never), so that each notice
// comes at most once a day, and what that needs to know.
struct NoticeTimes {
  std::int64_t FailingAt = 0;    // backups failed several times in a row
  std::int64_t NoBackupAt = 0;   // no backup for days
  std::int64_t RecoveredAt = 0;  // backups work again
  // When backup was first seen on for a computer never backed up: the days without one count from it.
  std::int64_t OnSince = 0;
  bool TroubleTold = false;  // trouble was told and no backup has succeeded since
  bool operator==(const NoticeTimes&) const = default;
  static const json::Fields<NoticeTimes>& jsonFields();
};

struct State {
  std::string ComputerID;
  std::string Secret;
  std::string ComputerName;
  std::string OrgName;
  std::string Place;
  BackupConfig Config;
  std::int64_t ConfigRev = 0;
  std::int64_t LastRun = 0;
  std::int64_t LastSuccess = 0;
  std::int64_t FailCount = 0;
  std::map<std::string, std::string> Volumes;
  std::vector<PendingFile> Pending;
  std::vector<LocalJob> History;
  std::string InProgress;
  // The ids of the newest commands taken from the server, newest last: each runs once, however
  // often an answer that was cut brings it again.
  std::vector<std::string> ReceivedCommands;
  // Finished jobs' reports the server has not taken yet, oldest first.
  std::vector<JobReport> UnsentReports;
  StoredCount Stored;
  NoticeTimes Notices;

  static const json::Fields<State>& jsonFields();
};

constexpr std::size_t kMaxHistory = 30;
// Each history entry may keep this many problems, paths and reasons of at most this many bytes
// together: the whole state file is rewritten on every change.
constexpr std::size_t kMaxJobProblems = 100;
constexpr std::size_t kMaxJobProblemBytes = 16 * 1024;
constexpr std::size_t kMaxReceivedCommands = 64;
constexpr std::size_t kMaxUnsentReports = 50;
constexpr std::size_t kMaxPending = 5000;

// Puts job in front of the history and keeps the newest kMaxHistory entries.
void addToHistory(State& s, LocalJob job);

// Creates dir (and missing parents) owner-only and makes it 0700 if it already existed.
void protectDir(const std::string& dir);

class store {
 public:
  // A deep copy of the state.
  State get() const STV_EXCLUDES(mu_);
  // Runs look on the state under the lock, without a copy; look must not block nor reach the store.
  void view(const std::function<void(const State&)>& look) const STV_EXCLUDES(mu_);
  const std::string& path() const { return path_; }

 private:
  friend std::unique_ptr<store> loadStore(const std::string& dataDir);
  // Each part of the state has one writer; the rest of the agent reads.
  friend class StoredSettings;      // settings, names, folder volumes
  friend class ServerLink;          // identity, received commands, unsent reports
  friend class JobRecords;          // job marks, history, backup times and failures
  friend class PendingFiles;        // files that were open
  friend class TroubleNotices;      // when the person was told of trouble
  friend struct test::StateWriter;  // tests arrange a state

  // Runs change on the state under the lock, then rewrites the file; write errors are ignored.
  // When it returns, the file holds this change or a later state.
  void update(const std::function<void(State&)>& change) STV_EXCLUDES(mu_, fileMu_);
  mutable Mutex mu_;
  State s_ STV_GUARDED_BY(mu_);
  std::uint64_t changed_ STV_GUARDED_BY(mu_) = 0;
  // Taken after mu_ is let go, never with it: the file is written without holding readers up.
  Mutex fileMu_;
  std::uint64_t written_ STV_GUARDED_BY(fileMu_) = 0;
  std::string path_;
};

// Never fails: a missing or unreadable file gives the default state.
std::unique_ptr<store> loadStore(const std::string& dataDir);

// The state a computer starts with: default settings, nothing else.
State defaultState();

// The state stored as text: members that decode are kept even when others do not, the rest are the
// default state's; the settings are normalised.
State decodeState(std::string_view text);

}  // namespace stv
