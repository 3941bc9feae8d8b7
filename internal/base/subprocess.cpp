#include "base/subprocess.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <istream>
#include <streambuf>
#include <thread>
#include <vector>

#include "base/child_fds.hpp"
#include "base/mutex.hpp"
#include "base/thread_name.hpp"

extern char** environ;

namespace stv {

namespace {

struct SpawnAttr {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttr() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
};

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Becomes readable once the child has ended, for poll() beside the child's own pipes.
struct EndedPipe {
  int fds[2] = {-1, -1};
  bool open() { return makeCloexecPipe(fds); }
  int readEnd() const { return fds[0]; }
  void signal() {
    char b = 1;
    while (::write(fds[1], &b, 1) < 0 && errno == EINTR) {
    }
  }
  ~EndedPipe() {
    closeFd(fds[0]);
    closeFd(fds[1]);
  }
};

}  // namespace

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++) env.emplace_back(*e);
  return env;
}

Subprocess::~Subprocess() {
  closeFd(out_);
  closeFd(err_);
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

std::pair<std::unique_ptr<Subprocess>, Error> Subprocess::start(const SpawnOptions& opts) {
  if (opts.argv.empty()) return {nullptr, Error::fail("no program to run")};
  SpawnAttr sa;
  // Children start with default signal handling, whatever this process blocks or ignores.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;

  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {outPipe, errPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if ((opts.pipeStdout && !makeCloexecPipe(outPipe)) || (opts.pipeStderr && !makeCloexecPipe(errPipe))) {
    int e = errno;
    closeAll();
    return {nullptr, errnoError("pipe", e)};
  }
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  if (opts.pipeStdout) {
    posix_spawn_file_actions_adddup2(&sa.actions, outPipe[1], 1);
  } else if (!opts.shareOutput) {
    posix_spawn_file_actions_addopen(&sa.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (opts.pipeStderr) {
    posix_spawn_file_actions_adddup2(&sa.actions, errPipe[1], 2);
  } else if (!opts.shareOutput) {
    posix_spawn_file_actions_addopen(&sa.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  flags |= keepChildToStdio(&sa.actions, opts.shareOutput && !opts.pipeStdout, opts.shareOutput && !opts.pipeStderr);
  posix_spawnattr_setflags(&sa.attr, flags);

  std::vector<std::string> argv = opts.argv, env = opts.env;
  bool searchPath = opts.searchPath;
  if (opts.umask) {
    // posix_spawn has no attribute for the mask, and this process's would reach the files other
    // threads create meanwhile: the shell sets the child's and then becomes the program, whose
    // name and arguments stay arguments ("$0" "$@"), never read as a command.
    argv.insert(argv.begin(), {"/bin/sh", "-c", fmt::format("umask {:04o} && exec \"$0\" \"$@\"", *opts.umask & 0777)});
    searchPath = false;
  }
  auto cArgv = cStrings(argv);
  auto cEnv = cStrings(env);
  pid_t pid = -1;
  const int rc = searchPath ? posix_spawnp(&pid, cArgv[0], &sa.actions, &sa.attr, cArgv.data(), cEnv.data())
                            : posix_spawn(&pid, cArgv[0], &sa.actions, &sa.attr, cArgv.data(), cEnv.data());
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  if (rc != 0) {
    closeAll();
    return {nullptr, errnoError("start " + opts.argv[0], rc)};
  }
  std::unique_ptr<Subprocess> p(new Subprocess());
  p->pid_ = pid;
  p->out_ = outPipe[0];
  p->err_ = errPipe[0];
  return {std::move(p), Error{}};
}

ExitStatus Subprocess::wait(const Context& ctx, std::chrono::milliseconds grace) {
  if (reaped_) return status_;
  // The watcher signals the child while it is known to exist: it is reaped only after the
  // watcher has finished, so its pid cannot have been reused.
  struct Watch {
    Mutex mu;
    CondVar cv;
    bool ended STV_GUARDED_BY(mu) = false;
    bool interrupted STV_GUARDED_BY(mu) = false;
    void interrupt(pid_t pid) STV_REQUIRES(mu) {
      if (ended || interrupted) return;
      interrupted = true;
      ::kill(pid, SIGINT);
    }
  } w;
  // On cancel the interrupt goes out before cancel() returns: a process that ends right after
  // cancelling (at stop) must not leave the child running.
  auto onCancelId = ctx.onCancel([&] {
    MutexLock lk(w.mu);
    w.interrupt(pid_);
  });
  Context watch = ctx.child();
  std::thread watcher([&] {
    nameThisThread("stv-child-stop");
    watch.wait();
    MutexLock lk(w.mu);
    if (w.ended) return;
    w.interrupt(pid_);  // a deadline has no callback
    auto until = Clock::now() + grace;
    while (!w.ended && w.cv.waitUntil(w.mu, until)) {
    }
    if (w.ended) return;
    ::kill(pid_, SIGKILL);
  });
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    MutexLock lk(w.mu);
    w.ended = true;
  }
  w.cv.notifyAll();
  ctx.removeOnCancel(onCancelId);
  watch.cancel();
  watcher.join();
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (WIFEXITED(st)) {
    status_ = ExitStatus{true, WEXITSTATUS(st), 0};
  } else if (WIFSIGNALED(st)) {
    status_ = ExitStatus{false, -1, WTERMSIG(st)};
  }
  return status_;
}

ExitStatus Subprocess::waitReading(const Context& ctx, int fd, const std::function<void(std::string_view)>& onData,
                                   std::chrono::milliseconds grace) {
  EndedPipe ended;
  if (!ended.open()) return wait(ctx, grace);
  ExitStatus st;
  std::thread waiter([&] {
    nameThisThread("stv-child-wait");
    st = wait(ctx, grace);
    ended.signal();
  });
  char buf[65536];
  bool childGone = false;
  for (;;) {
    if (!childGone) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {ended.readEnd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) {
        // Everything the child wrote is in the pipe now: read it without waiting for more.
        childGone = true;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        continue;
      }
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    onData(std::string_view(buf, static_cast<size_t>(n)));
  }
  waiter.join();
  return st;
}

std::pair<Captured, Error> runCaptured(const Context& ctx, SpawnOptions opts, std::chrono::milliseconds grace,
                                       std::size_t maxBytes) {
  Captured c;
  auto keep = [maxBytes](std::string& sink, std::string_view piece) {
    sink.append(piece.substr(0, maxBytes - std::min(maxBytes, sink.size())));
  };
  auto readAll = [&](std::istream& in) {
    std::vector<char> buf(65536);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      keep(c.out, std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
  };
  auto [st, err] =
      runStreaming(ctx, std::move(opts), grace, readAll, [&](std::string_view piece) { keep(c.err, piece); });
  if (err) return {Captured{}, err};
  c.status = st;
  return {std::move(c), Error{}};
}

namespace {

void setNonBlocking(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A child's standard output as a stream buffer, with its error output handed to onErr whenever a
// read waits. Becoming readable, `ended` says the child is gone: from then on only what is already in
// the pipes is read.
class ChildPipes : public std::streambuf {
 public:
  ChildPipes(int out, int err, int ended, const std::function<void(std::string_view)>& onErr)
      : out_(out), err_(err), ended_(ended), onErr_(onErr) {}

  // Reads both pipes to their end, dropping the rest of the output.
  void finish() {
    setg(buf_.data(), buf_.data(), buf_.data());
    while (out_ >= 0 || err_ >= 0) step();
  }

 protected:
  int_type underflow() override {
    while (gptr() == egptr() && out_ >= 0) step();
    return gptr() < egptr() ? traits_type::to_int_type(*gptr()) : traits_type::eof();
  }

 private:
  // One round: error output goes to onErr, standard output into the get area.
  void step() {
    bool outReady = true, errReady = true;
    if (!gone_) {
      pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {ended_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno != EINTR) out_ = err_ = -1;
        return;
      }
      if (fds[2].revents) {
        gone_ = true;
        setNonBlocking(out_);
        setNonBlocking(err_);
        return;
      }
      outReady = fds[0].revents != 0;
      errReady = fds[1].revents != 0;
    }
    if (errReady && err_ >= 0) {
      if (ssize_t n = readSome(err_, errBuf_.data(), errBuf_.size()); n > 0)
        onErr_(std::string_view(errBuf_.data(), static_cast<std::size_t>(n)));
    }
    if (outReady && out_ >= 0) {
      if (ssize_t n = readSome(out_, buf_.data(), buf_.size()); n > 0) setg(buf_.data(), buf_.data(), buf_.data() + n);
    }
  }

  // A read from fd; at its end (or, once the child is gone, when nothing is left) fd becomes -1.
  ssize_t readSome(int& fd, char* into, std::size_t size) {
    ssize_t n = ::read(fd, into, size);
    if (n < 0 && errno == EINTR) return 0;
    if (n <= 0) fd = -1;
    return n;
  }

  int out_, err_, ended_;
  bool gone_ = false;
  const std::function<void(std::string_view)>& onErr_;
  // On the heap: the caller's thread may have a small stack.
  std::vector<char> buf_ = std::vector<char>(65536);
  std::vector<char> errBuf_ = std::vector<char>(16384);
};

}  // namespace

std::pair<ExitStatus, Error> runStreaming(const Context& ctx, SpawnOptions opts, std::chrono::milliseconds grace,
                                          const std::function<void(std::istream&)>& readOut,
                                          const std::function<void(std::string_view)>& onErr) {
  opts.pipeStdout = true;
  opts.pipeStderr = true;
  EndedPipe ended;
  if (!ended.open()) return {ExitStatus{}, errnoError("pipe", errno)};
  auto [started, err] = Subprocess::start(opts);
  if (err) return {ExitStatus{}, err};
  // clang 14 cannot capture a structured binding.
  auto& p = started;
  ExitStatus st;
  // Waiting on its own thread keeps the time limit and cancellation working while readOut reads.
  std::thread waiter([&] {
    nameThisThread("stv-child-wait");
    st = p->wait(ctx, grace);
    ended.signal();
  });
  ChildPipes pipes(p->stdoutFd(), p->stderrFd(), ended.readEnd(), onErr);
  auto end = [&] {
    pipes.finish();
    waiter.join();
  };
  try {
    std::istream in(&pipes);
    readOut(in);
  } catch (...) {
    end();
    throw;
  }
  end();
  return {st, Error{}};
}

}  // namespace stv
