// The built executable as launchd would run it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "temp_dir.hpp"

// Starts the built executable as a child process and judges it by its exit status, its log and the
// modes of its files. The data folder and server address reach it through this process's
// environment, so setenv has to come before start, which hands over environ as it is at that
// moment.
extern char** environ;

using namespace std::chrono_literals;
using stv::test::TempDir;

namespace {

pid_t start(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string exe = STV_AGENT_EXE;
  argv.push_back(exe.data());
  // argv holds pointers into these strings, so they must live until posix_spawn returns.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal it did not handle gives 128 plus its number, so 143 for SIGTERM
  // (15), never the expected 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(AgentProcess, RunWritesStartLineMakesSecureAndExitsZeroOnSigterm) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir d;
    ::setenv("STV_AGENT_DIR", d.path().c_str(), 1);
    ::setenv("STV_SERVER", "http://127.0.0.1:9", 1);
    pid_t pid = start({sig == SIGTERM ? "run" : "service"});
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 200 && stv::test::readText(d / "agent.log").empty(); i++) std::this_thread::sleep_for(10ms);
    ::kill(pid, sig);
    EXPECT_EQ(waitExit(pid), 0);
    EXPECT_NE(stv::test::readText(d / "agent.log").find("Stavenor Backup 1.0.0 starting (darwin/amd64)"),
              std::string::npos);
    EXPECT_EQ(stv::test::modeOf(d / "secure"), 0700);
    EXPECT_EQ(stv::test::modeOf(d / "agent.log"), 0600);
  }
}

TEST(AgentProcess, UnusableDataDirectoryGivesStatusOne) {
  TempDir d;
  stv::test::writeText(d / "file", "x");
  ::setenv("STV_AGENT_DIR", (d / "file").c_str(), 1);
  EXPECT_EQ(waitExit(start({"run"})), 1);
}
