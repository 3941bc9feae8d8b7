#pragma once
// Child processes started with posix_spawn: argv and environment as lists (never a shell),
// optional pipes, and on cancellation SIGINT followed by SIGKILL after a grace period.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace stv {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program: a path, or a name looked up in PATH
  std::vector<std::string> env;   // the child's whole environment, "NAME=value"
  bool searchPath = false;
  bool pipeStdout = false;      // otherwise /dev/null
  bool pipeStderr = false;      // otherwise /dev/null
  bool shareOutput = false;     // streams not piped go to this process's own instead of /dev/null
  std::optional<mode_t> umask;  // the child's file creation mask; this process's when not given
};

struct ExitStatus {
  bool exited = false;  // false: ended by a signal
  int code = -1;        // exit code when exited
  int signal = 0;       // the signal when not exited
  bool success() const { return exited && code == 0; }
};

class Subprocess {
 public:
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  static std::pair<std::unique_ptr<Subprocess>, Error> start(const SpawnOptions& opts);

  pid_t pid() const { return pid_; }
  // Read ends of the pipes (-1 when not piped). Owned by the Subprocess.
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }

  // Waits for the child to end. When ctx ends first, the child gets SIGINT and, if it is still
  // there after grace, SIGKILL. The child is always reaped.
  ExitStatus wait(const Context& ctx, std::chrono::milliseconds grace = std::chrono::seconds(20));

  // wait(), while handing what arrives on fd (one of this child's pipes) to onData on the calling
  // thread. Once the child has ended, what is already in the pipe is handed over and reading stops,
  // even when a descendant still holds the pipe open.
  ExitStatus waitReading(const Context& ctx, int fd, const std::function<void(std::string_view)>& onData,
                         std::chrono::milliseconds grace = std::chrono::seconds(20));

 private:
  Subprocess() = default;
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
};

struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs a child to its end, collecting up to maxBytes of each piped stream.
std::pair<Captured, Error> runCaptured(const Context& ctx, SpawnOptions opts,
                                       std::chrono::milliseconds grace = std::chrono::seconds(20),
                                       std::size_t maxBytes = 16 * 1024 * 1024);

// Runs a child to its end, handing its standard output to readOut as a stream and its error output
// to onErr piece by piece, both on the calling thread. The two pipes are read as the child writes,
// so it never blocks on a full one; output that readOut leaves unread is read and dropped. Once the
// child has ended, what is already in the pipes is handed over and reading stops, even when a
// descendant still holds them open.
std::pair<ExitStatus, Error> runStreaming(const Context& ctx, SpawnOptions opts, std::chrono::milliseconds grace,
                                          const std::function<void(std::istream&)>& readOut,
                                          const std::function<void(std::string_view)>& onErr);

// The current process's environment as a list.
std::vector<std::string> currentEnvironment();

}  // namespace stv
