#pragma once
// The engine's JSON log: one line as a record, the outcome of a run, and how lines change it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stv {

struct engineTransfer {
  std::string Name;
};

struct engineStats {
  std::int64_t Bytes = 0;
  std::int64_t TotalBytes = 0;
  std::int64_t Transfers = 0;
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

struct engineResult {
  int exit = 0;
  std::int64_t bytes = 0;
  std::int64_t files = 0;
  std::int64_t errors = 0;
  bool fatal = false;
  std::vector<engineLine> errLines;
  bool timedOut = false;
  bool crashed = false;  // ended by a signal that the agent did not send
};

inline constexpr std::size_t kMaxErrLines = 300;
// The part of an error message that is kept: 300 whole 4 MiB lines would hold 1.2 GiB. Reports show
// far less of each line (shortened, human.hpp).
inline constexpr std::size_t kKeptMessageBytes = 64 * 1024;

// Bytes, TotalBytes, Transfers, the first file in flight (empty when none), Speed.
using ProgressFn = std::function<void(std::int64_t, std::int64_t, std::int64_t, const std::string&, double)>;

// Applies one line of the engine's standard error to r; statistics lines also go to progress.
void takeEngineLine(std::string_view line, engineResult& r, const ProgressFn& progress);

// Whether an engine error message means the file was open in another program.
bool isOpenFileError(std::string_view msg);

}  // namespace stv
