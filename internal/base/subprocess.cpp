#include "base/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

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
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // only the descriptors named below reach the child
#endif
  posix_spawnattr_setflags(&sa.attr, flags);

  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {outPipe, errPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if ((opts.pipeStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) || (opts.pipeStderr && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
    int e = errno;
    closeAll();
    return {nullptr, errnoError("pipe", e)};
  }
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  if (opts.pipeStdout) {
    posix_spawn_file_actions_adddup2(&sa.actions, outPipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&sa.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (opts.pipeStderr) {
    posix_spawn_file_actions_adddup2(&sa.actions, errPipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&sa.actions, 2, "/dev/null", O_WRONLY, 0);
  }
#ifndef __APPLE__
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
#endif

  std::vector<std::string> argv = opts.argv, env = opts.env;
  auto cArgv = cStrings(argv);
  auto cEnv = cStrings(env);
  pid_t pid = -1;
  int rc = opts.searchPath ? posix_spawnp(&pid, cArgv[0], &sa.actions, &sa.attr, cArgv.data(), cEnv.data())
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
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  bool interrupted = false;
  auto interrupt = [&] {
    if (ended || interrupted) return;
    interrupted = true;
    ::kill(pid_, SIGINT);
  };
  // On cancel the interrupt goes out before cancel() returns: a process that ends right after
  // cancelling (at stop) must not leave the child running.
  auto onCancelId = ctx.onCancel([&] {
    std::lock_guard lk(mu);
    interrupt();
  });
  Context watch = ctx.child();
  std::thread watcher([&] {
    watch.wait();
    std::unique_lock lk(mu);
    if (ended) return;
    interrupt();  // a deadline has no callback
    if (cv.wait_for(lk, grace, [&] { return ended; })) return;
    ::kill(pid_, SIGKILL);
  });
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lk(mu);
    ended = true;
  }
  cv.notify_all();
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
  int ended[2] = {-1, -1};
  if (::pipe2(ended, O_CLOEXEC) != 0) return wait(ctx, grace);
  ExitStatus st;
  std::thread waiter([&] {
    st = wait(ctx, grace);
    char b = 1;
    while (::write(ended[1], &b, 1) < 0 && errno == EINTR) {
    }
  });
  char buf[65536];
  bool childGone = false;
  for (;;) {
    if (!childGone) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {ended[0], POLLIN, 0}};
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
  closeFd(ended[0]);
  closeFd(ended[1]);
  return st;
}

std::pair<Captured, Error> runCaptured(const Context& ctx, SpawnOptions opts, std::chrono::milliseconds grace,
                                       std::size_t maxBytes) {
  opts.pipeStdout = true;
  opts.pipeStderr = true;
  int ended[2] = {-1, -1};
  if (::pipe2(ended, O_CLOEXEC) != 0) return {Captured{}, errnoError("pipe", errno)};
  auto [p, err] = Subprocess::start(opts);
  if (err) {
    closeFd(ended[0]);
    closeFd(ended[1]);
    return {Captured{}, err};
  }
  Captured c;
  // Drain both pipes on a helper thread so that a chatty child never blocks on a full pipe,
  // while this thread waits (and cancels) the child. Once the child has ended, what is in the
  // pipes is read and reading stops, even when a descendant still holds them open.
  std::thread reader([&, out = p->stdoutFd(), errFd = p->stderrFd()] {
    pollfd fds[3] = {{out, POLLIN, 0}, {errFd, POLLIN, 0}, {ended[0], POLLIN, 0}};
    std::string* sinks[2] = {&c.out, &c.err};
    int open = 2;
    bool childGone = false;
    char buf[65536];
    while (open > 0) {
      if (!childGone && ::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (!childGone && fds[2].revents) {
        childGone = true;
        for (int fd : {out, errFd}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
      for (int i = 0; i < 2; i++) {
        if (fds[i].fd < 0 || (!childGone && !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          fds[i].fd = -1;
          open--;
          continue;
        }
        size_t room = maxBytes - std::min(maxBytes, sinks[i]->size());
        sinks[i]->append(buf, std::min(room, static_cast<size_t>(n)));
      }
    }
  });
  c.status = p->wait(ctx, grace);
  char b = 1;
  while (::write(ended[1], &b, 1) < 0 && errno == EINTR) {
  }
  reader.join();
  closeFd(ended[0]);
  closeFd(ended[1]);
  return {std::move(c), Error{}};
}

}  // namespace stv
