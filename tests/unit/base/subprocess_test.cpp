#include "base/subprocess.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

using namespace std::chrono_literals;
using stv::Clock;
using stv::Context;
using stv::SpawnOptions;

namespace {

SpawnOptions sh(const std::string& script, std::vector<std::string> env = {}) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", script, "sh"};
  o.env = std::move(env);
  return o;
}

#ifdef __linux__
constexpr const char* kListOwnDescriptors = "ls /proc/self/fd";
#else
constexpr const char* kListOwnDescriptors = "ls /dev/fd/";  // macOS lists a process's own there
#endif

}  // namespace

TEST(Subprocess, PassesArgvAndEnvironmentVerbatimWithoutAShell) {
  SpawnOptions o;
  // A shell would expand $HOME, split at the semicolon and strip the quotes; each argument has to
  // come out of printf unchanged.
  o.argv = {"printf", "%s|%s|%s", "a b", "$HOME;rm -rf /", "\"q\""};
  o.searchPath = true;
  o.env = {"PATH=/usr/bin:/bin"};
  auto [c, err] = stv::runCaptured(Context::background(), o);
  ASSERT_FALSE(err);
  EXPECT_TRUE(c.status.success());
  EXPECT_EQ(c.out, "a b|$HOME;rm -rf /|\"q\"");

  auto [e, err2] = stv::runCaptured(Context::background(), sh("echo \"$ONE-$TWO\" >&2; exit 3", {"ONE=1", "TWO=2"}));
  ASSERT_FALSE(err2);
  EXPECT_EQ(e.err, "1-2\n");
  EXPECT_TRUE(e.status.exited);
  EXPECT_EQ(e.status.code, 3);
}

TEST(Subprocess, MissingProgramIsAnError) {
  SpawnOptions o;
  o.argv = {"/nonexistent/program"};
  auto [p, err] = stv::Subprocess::start(o);
  EXPECT_TRUE(err);
  EXPECT_EQ(p, nullptr);
}

TEST(Subprocess, CancelSendsInterruptThenKillsAfterGrace) {
  // A child that exits on SIGINT ends promptly with that signal.
  Context ctx = Context::background().child();
  // exec replaces the shell with sleep, so the signal hits sleep itself and no shell is left in
  // between to turn it into an exit code.
  auto [p, err] = stv::Subprocess::start(sh("exec sleep 30"));
  ASSERT_FALSE(err);
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto t0 = Clock::now();
  auto st = p->wait(ctx, 5s);
  t.join();
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_FALSE(st.exited);

  // One that ignores SIGINT is killed after the grace period.
  Context ctx2 = Context::background().withTimeout(50ms);
  // The context ends after 50ms and the 300ms grace starts then, so SIGKILL is due at about 350ms.
  // The lower bound fails if the kill comes without the grace.
  auto [q, err2] = stv::Subprocess::start(sh("trap '' INT; while :; do sleep 0.05; done"));
  ASSERT_FALSE(err2);
  t0 = Clock::now();
  auto st2 = q->wait(ctx2, 300ms);
  auto took = Clock::now() - t0;
  EXPECT_FALSE(st2.exited);
  EXPECT_EQ(st2.signal, SIGKILL);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST(Subprocess, TheInterruptIsSentBeforeCancelReturns) {
#ifndef __linux__
  GTEST_SKIP() << "a child's pending signals are read from /proc";
#endif
  // The child holds SIGINT blocked, so a sent interrupt stays visible as pending.
  SpawnOptions o;
  o.argv = {"perl", "-MPOSIX", "-e",
            "sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGINT)); $| = 1; print \"ready\\n\"; sleep 30"};
  o.searchPath = true;
  o.pipeStdout = true;
  auto [p, err] = stv::Subprocess::start(o);
  ASSERT_FALSE(err);
  char buf[6] = {};
  ASSERT_EQ(::read(p->stdoutFd(), buf, 6), 6);
  Context ctx = Context::background().child();
  std::thread waiter([&ctx, child = p.get()] { child->wait(ctx, 100ms); });
  // Time for the waiter to start waiting: the interrupt must come from cancel() itself, not from
  // a thread that happens to run soon after it.
  std::this_thread::sleep_for(300ms);
  ctx.cancel();
  std::string status;
  {
    std::ifstream in("/proc/" + std::to_string(p->pid()) + "/status");
    status.assign(std::istreambuf_iterator<char>(in), {});
  }
  waiter.join();
  EXPECT_NE(status.find("ShdPnd:\t0000000000000002"), std::string::npos) << status;
}

TEST(Subprocess, ChildStartsWithDefaultSignalsEvenWhenParentBlocksThem) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  // A blocked signal stays blocked across fork and exec. If the child kept this mask, sleep would
  // not react to SIGINT and would end by SIGKILL after the 10s grace.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  Context ctx = Context::background().withTimeout(50ms);
  auto [p, err] = stv::Subprocess::start(sh("exec sleep 30"));
  ASSERT_FALSE(err);
  auto st = p->wait(ctx, 10s);
  // Restored so that later tests in this process do not run with SIGINT blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(st.signal, SIGINT);
}

TEST(Subprocess, NoDescriptorOfTheParentLeaksIntoTheChild) {
  // Deliberately without O_CLOEXEC, and high: ls itself reads the folder through the lowest free one.
  int opened = ::open("/dev/null", O_RDONLY);
  int leaky = ::fcntl(opened, F_DUPFD, 100);
  ::close(opened);
  ASSERT_GE(leaky, 100);
  auto [c, err] = stv::runCaptured(Context::background(), sh(kListOwnDescriptors));
  ::close(leaky);
  ASSERT_FALSE(err);
  // 0, 1, 2 and the descriptor ls uses to read the directory.
  EXPECT_EQ(c.out.find(std::to_string(leaky) + "\n"), std::string::npos) << c.out;
  int count = 0;
  for (char ch : c.out) count += ch == '\n';
  EXPECT_LE(count, 4) << c.out;
}

TEST(Subprocess, AChildSharingOutputWritesToThisProcesssStreams) {
  // This process's 1 and 2 go to a file meanwhile (macOS keeps them in the child only when the
  // spawn names them).
  char path[] = "/tmp/stv-shared-output-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  std::fflush(stdout);
  std::fflush(stderr);
  const int savedOut = ::dup(1), savedErr = ::dup(2);
  ::dup2(file, 1);
  ::dup2(file, 2);
  auto o = sh("echo out; echo err >&2");
  o.shareOutput = true;
  auto [p, err] = stv::Subprocess::start(o);
  const auto st = p ? p->wait(Context::background()) : stv::ExitStatus{};
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  ASSERT_FALSE(err);
  EXPECT_TRUE(st.success());
  char buf[64] = {};
  const ssize_t n = ::pread(file, buf, sizeof buf, 0);
  ::close(file);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "out\nerr\n");
}

TEST(Subprocess, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto [c, err] = stv::runCaptured(Context::background().withTimeout(20s),
                                   sh("i=0; while [ $i -lt 2000 ]; do echo out-line-$i; echo err-line-$i >&2; "
                                      "i=$((i+1)); done"));
  ASSERT_FALSE(err);
  EXPECT_TRUE(c.status.success());
  EXPECT_NE(c.out.find("out-line-1999\n"), std::string::npos);
  EXPECT_NE(c.err.find("err-line-1999\n"), std::string::npos);
}

TEST(Subprocess, AGivenMaskReachesOnlyItsOwnChild) {
  // The mask belongs to the whole process, so it is set to a known value here and put back at the
  // end.
  const mode_t mine = ::umask(022);
  const struct {
    // nullopt leaves the child with the parent's 022, while 0 is a real mask and must not be taken
    // for "not given".
    std::optional<mode_t> mask;
    std::string shown;
  } cases[] = {{077, "0077\n"}, {std::nullopt, "0022\n"}, {0, "0000\n"}};
  for (const auto& c : cases) {
    auto o = sh("umask");
    o.pipeStdout = true;
    o.umask = c.mask;
    auto [r, err] = stv::runCaptured(Context::background(), o);
    ASSERT_FALSE(err);
    EXPECT_EQ(r.out, c.shown);
    // umask can be read only by setting it. Setting 022 again returns the current value and
    // changes nothing if it was already right.
    EXPECT_EQ(::umask(022), 022) << "this process's own mask is given back";
  }
  ::umask(mine);
}
