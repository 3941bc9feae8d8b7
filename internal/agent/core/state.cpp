#include "agent/core/state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "base/durable_file.hpp"
#include "base/files.hpp"

namespace stv {

using json::field;

const json::Fields<PendingFile>& PendingFile::jsonFields() {
  static const json::Fields<PendingFile> f{
      field("path", &PendingFile::Path),
      field("key", &PendingFile::Key),
      field("since", &PendingFile::Since),
  };
  return f;
}

const json::Fields<JobProblem>& JobProblem::jsonFields() {
  static const json::Fields<JobProblem> f{
      field("path", &JobProblem::Path),
      field("reason", &JobProblem::Reason),
  };
  return f;
}

// Older agents pass the newer members over; entries they wrote read as having no problems.
const json::Fields<LocalJob>& LocalJob::jsonFields() {
  static const json::Fields<LocalJob> f{
      field("type", &LocalJob::Type),
      field("status", &LocalJob::Status),
      field("started", &LocalJob::Started),
      field("finished", &LocalJob::Finished),
      field("bytes", &LocalJob::Bytes),
      field("files", &LocalJob::Files),
      field("message", &LocalJob::Message),
      field("id", &LocalJob::ID, json::Omit::WhenEmpty),
      field("problems", &LocalJob::Problems, json::Omit::WhenEmpty),
      field("problem_count", &LocalJob::ProblemCount, json::Omit::WhenEmpty),
  };
  return f;
}

const json::Fields<StoredCount>& StoredCount::jsonFields() {
  static const json::Fields<StoredCount> f{
      field("area", &StoredCount::Area),
      field("bytes", &StoredCount::Bytes),
      field("counted_at", &StoredCount::CountedAt),
  };
  return f;
}

const json::Fields<NoticeTimes>& NoticeTimes::jsonFields() {
  static const json::Fields<NoticeTimes> f{
      field("failing_at", &NoticeTimes::FailingAt),     field("no_backup_at", &NoticeTimes::NoBackupAt),
      field("recovered_at", &NoticeTimes::RecoveredAt), field("on_since", &NoticeTimes::OnSince),
      field("trouble_told", &NoticeTimes::TroubleTold),
  };
  return f;
}

const json::Fields<State>& State::jsonFields() {
  static const json::Fields<State> f{
      field("computer_id", &State::ComputerID),
      field("secret", &State::Secret),
      field("computer_name", &State::ComputerName),
      field("org_name", &State::OrgName),
      field("place", &State::Place),
      field("config", &State::Config),
      field("config_rev", &State::ConfigRev),
      field("last_run", &State::LastRun),
      field("last_success", &State::LastSuccess),
      field("fail_count", &State::FailCount),
      field("volumes", &State::Volumes),
      field("pending", &State::Pending),
      field("history", &State::History),
      field("in_progress", &State::InProgress),
      field("received_commands", &State::ReceivedCommands),
      field("unsent_reports", &State::UnsentReports),
      field("stored_count", &State::Stored),
      field("notices", &State::Notices),
  };
  return f;
}

void addToHistory(State& s, LocalJob job) {
  s.History.insert(s.History.begin(), std::move(job));
  if (s.History.size() > kMaxHistory) s.History.resize(kMaxHistory);
}

void protectDir(const std::string& dir) {
  // A folder that cannot be made fails the writes into it, which keep the state in memory.
  (void)makeDirs(dir, 0700);
  ::chmod(dir.c_str(), 0700);
}

State defaultState() {
  State s;
  s.Config = DefaultConfig();
  return s;
}

State decodeState(std::string_view text) {
  State s = defaultState();
  if (!text.empty()) (void)json::decode(text, s);  // what cannot be read keeps its default
  s.Config.Normalize();
  return s;
}

std::unique_ptr<store> loadStore(const std::string& dataDir) {
  std::string secure = joinPath(dataDir, "secure");
  protectDir(secure);
  std::unique_ptr<store> st(new store());
  st->path_ = joinPath(secure, "state.json");

  struct stat info {};
  if (::stat(st->path_.c_str(), &info) != 0) {
    // An older layout kept the file directly in the data directory.
    ::rename(joinPath(dataDir, "state.json").c_str(), st->path_.c_str());
  }

  auto text = readFile(st->path_);
  MutexLock lk(st->mu_);  // no other thread has the store yet; the lock keeps the analysis whole
  st->s_ = decodeState(text ? *text : std::string_view{});
  return st;
}

State store::get() const {
  MutexLock lk(mu_);
  return s_;
}

void store::view(const std::function<void(const State&)>& look) const {
  MutexLock lk(mu_);
  look(s_);
}

void store::update(const std::function<void(State&)>& change) {
  std::string text;
  std::uint64_t version;
  {
    MutexLock lk(mu_);
    change(s_);
    text = json::encode(s_, 1);
    version = ++changed_;
  }
  // The disk is written outside mu_, so that readers never wait for it. Writers take turns, and one
  // that comes after a later state was written has nothing left to add.
  MutexLock lk(fileMu_);
  if (version <= written_) return;
  // A failed write keeps the change in memory and the old file whole; the next update writes all.
  (void)writeFileDurably(path_, text, 0600);
  written_ = version;
}

}  // namespace stv
