#pragma once
// The engine's JSON log: one line as a record, the outcome of a run, and how lines change it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace stv {

struct engineTransfer {
  std::string Name;
};

struct engineStats {
  std::int64_t Bytes = 0;
  std::int64_t TotalBytes = 0;
  std::int64_t Transfers = 0;
  std::int64_t TotalTransfers = 0;
  std::int64_t Errors = 0;
  bool FatalError = false;
  double Speed = 0;
  std::vector<engineTransfer> Transferring;
};

struct engineLine {
  std::string Level;
  std::string Msg;
  std::string Object;
  std::optional<engineStats> Stats;
};

// Why the engine could not copy a file, as far as its message tells.
enum class problemKind {
  Unknown,
  PermissionDenied,
  Changed,
  Vanished,
  NameTooLong,
  NotRegular,
  OpenElsewhere,
  NoSpace,
  ReadOnly,
  DiskError,
};

struct fileProblem {
  std::string object;  // as the engine names it: relative to the command's source or destination
  problemKind kind = problemKind::Unknown;
};

inline constexpr std::size_t kMaxProblems = 100;

struct engineResult {
  int exit = 0;
  std::int64_t bytes = 0;
  std::int64_t files = 0;
  std::int64_t errors = 0;
  bool fatal = false;
  std::vector<engineLine> errLines;
  bool timedOut = false;
  bool crashed = false;  // ended by a signal that the agent did not send
  // The files the engine could not copy in its last attempt (each attempt names them again): the
  // first kMaxProblems, and how many in all.
  std::vector<fileProblem> problems;
  std::int64_t problemCount = 0;
  // For takeEngineLine: the files named in this attempt (hashes, up to a bound) and whether an
  // attempt has ended since.
  std::unordered_set<std::size_t> problemSeen;
  bool attemptEnded = false;
};

inline constexpr std::size_t kMaxErrLines = 300;
// The part of an error message that is kept: 300 whole 4 MiB lines would hold 1.2 GiB. Reports show
// far less of each line (shortened, human.hpp).
inline constexpr std::size_t kKeptMessageBytes = 64 * 1024;

// One statistics line as progress: totals are what the engine has found to copy so far.
struct engineProgress {
  std::int64_t bytes = 0;
  std::int64_t totalBytes = 0;
  std::int64_t files = 0;
  std::int64_t totalFiles = 0;
  std::string current;  // the first file in flight, empty when none
  double speed = 0;
};

// Takes either an engineProgress or (bytes, totalBytes, files, current, speed).
class ProgressFn {
 public:
  ProgressFn() = default;
  template <class F>
  requires std::is_invocable_v<F&, const engineProgress&> ProgressFn(F f) : fn_(std::move(f)) {}
  template <class F>
  requires(!std::is_invocable_v<F&, const engineProgress&> &&
           std::is_invocable_v<F&, std::int64_t, std::int64_t, std::int64_t, const std::string&, double>)
      ProgressFn(F f)
      : fn_([f = std::move(f)](const engineProgress& p) mutable {
          f(p.bytes, p.totalBytes, p.files, p.current, p.speed);
        }) {}
  explicit operator bool() const { return static_cast<bool>(fn_); }
  void operator()(const engineProgress& p) const { fn_(p); }

 private:
  std::function<void(const engineProgress&)> fn_;
};

// Applies one line of the engine's standard error to r; statistics lines also go to progress.
void takeEngineLine(std::string_view line, engineResult& r, const ProgressFn& progress);

// Whether an engine error message means the file was open in another program.
bool isOpenFileError(std::string_view msg);

// What an engine message about one file says went wrong.
problemKind problemOf(std::string_view msg);
// The agent's own sentence for a problem, for a backup reading files or a restore writing them.
std::string_view problemSentence(problemKind kind, bool restoring);

}  // namespace stv
