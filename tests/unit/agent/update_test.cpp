// Self-update: which offers are taken, the checked download and the swap, and the loop's timing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "agent/agent.hpp"
#include "agent/install/self_update.hpp"
#include "agent/install/update_trial.hpp"
#include "agent/install/version_order.hpp"
#include "agent_fixture.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/subprocess.hpp"
#include "fake_tools.hpp"

using namespace std::chrono_literals;
using stv::Clock;
using stv::newer;
using stv::test::AgentTest;
using stv::test::FakeServer;
using stv::test::modeOf;
using stv::test::readText;
using stv::test::ScopedEnv;
using stv::test::writeText;

namespace {

template <class F>
bool waitFor(F ok, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (!ok()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Newer, ComparesDottedPartsAsNumbers) {
  struct Case {
    const char *a, *b;
    bool want;
  };
  // Parts are compared from left to right, and one that is missing, empty or not a plain number
  // counts for no more than 0. So 1..1 is above 1.0.0 by its third part, while 1.0.1-beta is not,
  // as its last part is no number. The last pair has 23 digits, more than a 64-bit integer holds,
  // so the comparison must not go through one.
  const Case cases[] = {
      {"1.0.1", "1.0.0", true},
      {"1.0.0.1", "1.0.0", true},
      {"2", "1.0.0", true},
      {"1.0", "1.0.0", false},
      {"1.0.0", "1.0.0", false},
      {"1.10.0", "1.9.0", true},
      {"1.9.0", "1.10.0", false},
      {"1.0.0-beta", "1.0.0", false},
      {"1.0.1-beta", "1.0.0", false},
      {"1.0.0", "1.0.1", false},
      {"", "1.0.0", false},
      {"1.0.0", "", true},
      {"01.0.1", "1.0.0", true},
      {"1..1", "1.0.0", true},
      {"x.y.z", "0.0.0", false},
      {"1.-1", "1.0", false},
      {"99999999999999999999999", "99999999999999999999998", true},
  };
  for (const auto& c : cases) EXPECT_EQ(newer(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(UpdateFirstWait, TakesReadableDurationsElse180Seconds) {
  struct Case {
    std::optional<std::string> value;
    Clock::duration want;
  };
  // A number needs its unit, so 10 alone is not readable. Zero and negative durations are readable
  // but fall back to 180 s as well.
  const Case cases[] = {
      {"10s", 10s},   {"1.5m", 90s}, {"1h30m", 5400s}, {"250ms", 250ms}, {std::nullopt, 180s}, {"", 180s},
      {"soon", 180s}, {"10", 180s},  {"0", 180s},      {"0s", 180s},     {"-10s", 180s},
  };
  for (const auto& c : cases) {
    // Set before readSettings, which reads the environment when called; nullopt stands for a
    // variable that is not set.
    ScopedEnv env("STV_UPDATE_FIRST", c.value);
    EXPECT_EQ(stv::readSettings().updateFirst, c.want) << c.value.value_or("(unset)");
  }
}

const std::string kUpdatePath = "/api/agent/update";
const std::string kDownloadPath = "/dl/agent/darwin-amd64";
const std::string kOld = "#!old agent\n";

// 307,200 bytes with a first byte unlike the others, so that a lost or misplaced beginning changes
// the digest.
std::string newBinary() {
  std::string s(300 * 1024, 'n');
  s[0] = 'N';
  return s;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Announces the whole binary but sends only its first half.
FakeServer::Handler cutShort() {
  return [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(newBinary().size(), "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               std::string b = newBinary();
                               sink.write(b.data(), b.size() / 2);
                               // Returning false breaks the response off: 307,200 bytes were
                               // announced and 153,600 sent, so the client can tell that the end
                               // is missing.
                               return false;
                             });
  };
}

// Each test offers a version at kUpdatePath and runs one check by hand. The agent believes its
// executable to be a small file in the test's directory.
class SelfUpdate : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    enroll();
    std::filesystem::create_directories(dir / "app");
    writeText(exe(), kOld);
    ::chmod(exe().c_str(), 0755);
    // Without these two seams an update would work on the real path of the running program and end
    // the test process.
    agent->parts().updater().seams().exePath = exe();
    agent->parts().updater().seams().exit = [this](int status) { exited = status; };
    server.on("GET", kDownloadPath, [](const httplib::Request&, httplib::Response& res) {
      res.set_content(newBinary(), "application/octet-stream");
    });
  }

  std::string exe() const { return dir / "app/stavenor-agent"; }
  std::string downloadURL() const { return server.url() + kDownloadPath; }
  std::string goodDigest() const { return stv::sha256Hex(newBinary()); }

  // A later call replaces the offer made before, which the tests that go through several cases
  // rely on.
  void offer(const std::string& version, const std::string& url, const std::string& sha) {
    stv::UpdateInfo info{version, url, sha};
    server.on("GET", kUpdatePath, FakeServer::reply(200, stv::json::encode(info)));
  }

  // Counts requests that reached the server, so 0 means that an offer was turned down before
  // anything was fetched.
  int downloads() const {
    int n = 0;
    for (const auto& r : server.requests()) n += r.path == kDownloadPath;
    return n;
  }

  // The running executable as it was, nothing left beside it, the process not ended.
  void expectUntouched(const std::string& what) {
    EXPECT_EQ(readText(exe()), kOld) << what;
    std::vector<std::string> beside;
    for (const auto& e : std::filesystem::directory_iterator(dir / "app")) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"stavenor-agent"}) << what << ": nothing written beside it is left";
    EXPECT_FALSE(stv::trialPending(agent->parts().dir())) << what;
    // exited is never reset, so an exit in an earlier case would show here too.
    EXPECT_FALSE(exited) << what;
  }

  std::optional<int> exited;
};

TEST_F(SelfUpdate, PutsACheckedNewerBuildOnTrialBesideTheRunningOneAndExits3) {
  offer("1.0.1", downloadURL(), goodDigest());
  // A leftover of an earlier attempt: a .new that is a link to another file.
  writeText(dir / "victim", "keep me");
  // Opening this name for writing would follow the link and overwrite the other file; the link
  // itself has to be replaced.
  std::filesystem::create_symlink(dir / "victim", exe() + ".new");

  auto err = agent->parts().update().checkOnce(bg);

  EXPECT_FALSE(err) << err.message();
  // The seam only notes the status, so checkOnce goes on and returns where the real process would
  // have ended.
  EXPECT_EQ(exited, 3);
  EXPECT_EQ(readText(exe()), kOld) << "the installed executable stays until the new one has run";
  EXPECT_EQ(readText(exe() + ".new"), newBinary());
  EXPECT_EQ(modeOf(exe() + ".new"), 0755);
  EXPECT_FALSE(std::filesystem::is_symlink(exe() + ".new"));
  EXPECT_EQ(readText(dir / "victim"), "keep me");
  EXPECT_TRUE(stv::trialPending(agent->parts().dir()));
  EXPECT_NE(log().find("updated 1.0.0 -> 1.0.1; restarting"), std::string::npos) << log();

  // The question carries the agent's identity; the download carries neither it nor the agent's name.
  for (const auto& r : server.requests()) {
    // The recorded path includes the query, hence the comparison by its beginning.
    if (r.path.starts_with(kUpdatePath)) {
      EXPECT_EQ(r.path, kUpdatePath + "?os=darwin&arch=amd64");
      EXPECT_EQ(r.header("Authorization"), "Bearer comp-1.s3cret");
    } else {
      EXPECT_FALSE(r.hasHeader("Authorization"));
      EXPECT_EQ(r.header("User-Agent").find("StavenorBackup"), std::string::npos);
    }
  }
}

TEST_F(SelfUpdate, IgnoresOffersItMustNotTake) {
  const std::string good = goodDigest();
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* what;
    std::string version, url, sha;
  };
  // Each case spoils one thing in an offer that would otherwise be taken. The last three addresses
  // begin with the server's own as text, so comparing prefixes would not do: with a digit added it
  // is another port, and before an @ it is only a user part, with another host behind it.
  const Case cases[] = {
      {"same version", "1.0.0", downloadURL(), good},
      {"older version", "0.9.9", downloadURL(), good},
      {"shorter same version", "1.0", downloadURL(), good},
      {"pre-release of the same version", "1.0.0-beta", downloadURL(), good},
      {"no version", "", downloadURL(), good},
      {"no url", "1.0.1", "", good},
      {"digest of 63 digits", "1.0.1", downloadURL(), good.substr(1)},
      {"digest of 65 digits", "1.0.1", downloadURL(), good + "0"},
      {"other host", "1.0.1", "http://localhost:" + std::to_string(server.port()) + kDownloadPath, good},
      {"other scheme", "1.0.1", "https://" + host + kDownloadPath, good},
      {"longer port", "1.0.1", "http://" + host + "0" + kDownloadPath, good},
      {"server address without a slash", "1.0.1", server.url(), good},
      {"user part before the host", "1.0.1", "http://" + host + "@evil.example" + kDownloadPath, good},
  };
  for (const auto& c : cases) {
    offer(c.version, c.url, c.sha);
    auto err = agent->parts().update().checkOnce(bg);
    // An offer that is not taken is not a failure: the check ends without an error.
    EXPECT_FALSE(err) << c.what << ": " << err.message();
    expectUntouched(c.what);
  }
  EXPECT_EQ(downloads(), 0);
}

TEST_F(SelfUpdate, RefusesADownloadThatIsNotTheOneOffered) {
  struct Case {
    const char* what;
    std::string sha;
    FakeServer::Handler download;  // null: the real binary
  };
  // These offers are well-formed and lead to a download; it is the result that is refused. The
  // digest is compared as lower-case text, so the right one in upper case does not match.
  const Case cases[] = {
      {"wrong digest", stv::sha256Hex("something else"), nullptr},
      {"upper-case digest", upper(goodDigest()), nullptr},
      {"cut short", goodDigest(), cutShort()},
      {"not found", goodDigest(), FakeServer::reply(404, "{}")},
      {"server error", goodDigest(), FakeServer::reply(500, "")},
  };
  for (const auto& c : cases) {
    // A handler stays in place for the cases after it, so those that need the real binary have to
    // stand first.
    if (c.download) server.on("GET", kDownloadPath, c.download);
    offer("1.0.1", downloadURL(), c.sha);
    auto err = agent->parts().update().checkOnce(bg);
    EXPECT_TRUE(err) << c.what;
    // The same words are expected for each of these causes, an error status included.
    EXPECT_NE(err.message().find("unexpected end of data"), std::string::npos) << c.what << ": " << err.message();
    expectUntouched(c.what);
  }
}

TEST_F(SelfUpdate, GivesTheServersRefusalAndAnUnreachableServerAsErrors) {
  server.on("GET", kUpdatePath, FakeServer::reply(401, R"({"error":"Unknown computer."})"));
  // The error carries the server's own sentence from the body of the refusal.
  auto err = agent->parts().update().checkOnce(bg);
  EXPECT_TRUE(err.isHttp());
  EXPECT_EQ(err.message(), "Unknown computer.");
  server.on("GET", kUpdatePath, FakeServer::reply(200, "{not json"));
  // A good status with a body that is not JSON is an error as well.
  EXPECT_TRUE(agent->parts().update().checkOnce(bg));
  expectUntouched("refused");
}

TEST_F(SelfUpdate, RefusesADownloadPastTheBoundWithoutFetchingItAll) {
  // Static, so that the handlers below can use it without capturing it and it outlives their
  // calls.
  static const std::string block(1 << 20, 'x');
  struct Case {
    const char* what;
    FakeServer::Handler download;
  };
  const Case cases[] = {
      {"no length announced",
       [](const httplib::Request&, httplib::Response& res) {
         res.set_chunked_content_provider("application/octet-stream",
                                          [sent = std::int64_t{0}](size_t, httplib::DataSink& sink) mutable {
                                            // The bound is 268435456 bytes, or 256 blocks of 1
                                            // MiB, and is passed with block 257. The body then
                                            // ends properly, so a client that kept no bound would
                                            // get a complete download and the test would fail
                                            // instead of hanging.
                                            if (sent > stv::kUpdateMaxBytes) {
                                              sink.done();
                                              return true;
                                            }
                                            sent += static_cast<std::int64_t>(block.size());
                                            return sink.write(block.data(), block.size());
                                          });
       }},
      {"a length past the bound",
       [](const httplib::Request&, httplib::Response& res) {
         // Announces one block more than the bound, so the length alone is enough to refuse it.
         res.set_content_provider(static_cast<size_t>(stv::kUpdateMaxBytes) + block.size(), "application/octet-stream",
                                  [](size_t, size_t length, httplib::DataSink& sink) {
                                    // Never more than httplib asks for, as the last piece may be
                                    // shorter than a block.
                                    return sink.write(block.data(), std::min(length, block.size()));
                                  });
       }},
  };
  for (const auto& c : cases) {
    server.on("GET", kDownloadPath, c.download);
    offer("1.0.1", downloadURL(), goodDigest());
    auto err = agent->parts().update().checkOnce(bg);
    ASSERT_TRUE(err) << c.what;
    EXPECT_NE(err.message().find("unexpected end of data: the download is larger than 268435456 bytes"),
              std::string::npos)
        << c.what << ": " << err.message();
    expectUntouched(c.what);
  }
}

TEST_F(SelfUpdate, FetchesNothingWhileATrialIsOpenNorAVersionSetAsideAfterOne) {
  // 1.0.1 was tried here and failed.
  ASSERT_FALSE(stv::beginTrial(agent->parts().dir(), "1.0.1", exe()));
  // Giving a trial up records its version as refused; later offers are compared with that record.
  stv::giveUpTrial(agent->parts().dir(), "could not be started", agent->parts().log());
  EXPECT_EQ(stv::refusedVersion(agent->parts().dir()), "1.0.1");
  offer("1.0.1", downloadURL(), goodDigest());
  EXPECT_FALSE(agent->parts().update().checkOnce(bg));
  expectUntouched("set aside");
  EXPECT_EQ(downloads(), 0);

  // A later version is fetched and put on trial; while it is, no other one is fetched.
  offer("1.0.2", downloadURL(), goodDigest());
  EXPECT_FALSE(agent->parts().update().checkOnce(bg));
  EXPECT_EQ(downloads(), 1);
  EXPECT_EQ(exited, 3);
  // The exit seam has returned, so the same agent can be asked again while its trial is open.
  // 1.0.3 is newer and well offered; only the open trial keeps it from being fetched.
  offer("1.0.3", downloadURL(), goodDigest());
  EXPECT_FALSE(agent->parts().update().checkOnce(bg));
  EXPECT_EQ(downloads(), 1);
}

TEST_F(SelfUpdate, AStoppedDownloadLeavesNothingBehind) {
  offer("1.0.1", downloadURL(), goodDigest());
  server.on("GET", kDownloadPath, [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(newBinary().size(), "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               // The binary goes out in 75 pieces of 4,096 bytes. The first comes
                               // at once and the other 74 after 50 ms each, about 3.7 s in all, so
                               // the cancellation after 300 ms falls in the middle of the
                               // download.
                               if (offset > 0) std::this_thread::sleep_for(50ms);
                               std::string b = newBinary().substr(offset, 4096);
                               return sink.write(b.data(), b.size());
                             });
  });
  auto ctx = bg.child();
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  auto err = agent->parts().update().checkOnce(ctx);
  // The thread refers to ctx, so it has to end before ctx goes out of scope.
  stopper.join();
  EXPECT_TRUE(err);
  expectUntouched("cancelled");
}

// The trial with small scripts for executables, so that "a whole executable" is checked by running it.
class Trial : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(logger.open(dir / "agent.log", 1 << 20));
    reset();
  }
  // The previous agent installed, the checked new one beside it and its trial recorded.
  void reset() {
    // Some tests call reset once per round, and a round may leave either file behind; removing one
    // that is not there is no error.
    for (const char* leftover : {".old", ".new"}) std::filesystem::remove(exe + leftover);
    writeExecutable(exe, "old");
    writeExecutable(exe + ".new", "new");
    ASSERT_FALSE(stv::beginTrial(dir.path(), "1.0.1", exe));
  }
  static void writeExecutable(const std::string& path, const std::string& says) {
    writeText(path, "#!/bin/sh\necho " + says + "\n");
    ::chmod(path.c_str(), 0755);
  }
  // What the executable at path says when run; "" when it does not run.
  static std::string says(const std::string& path) {
    stv::SpawnOptions o;
    o.argv = {path};
    auto [c, err] = stv::runCaptured(stv::Context::background(), o);
    if (err || !c.status.success()) return "";
    return c.out.substr(0, c.out.find('\n'));
  }
  std::string logText() { return readText(dir / "agent.log"); }

  // Declared first: exe is built from it, and the logger, declared last, is destroyed before the
  // directory that holds its file.
  stv::test::TempDir dir;
  std::string exe = dir / "stavenor-agent";
  stv::Logger logger;
};

TEST_F(Trial, ThePreviousAgentStartsTheNewOneAFewTimesThenSetsItAside) {
  // trialAtStart is given the time in seconds, so the test makes it up. Starts 20 s apart are
  // close enough to count as failed ones.
  std::int64_t now = 1'000'000;
  for (int i = 1; i <= stv::kTrialStarts; ++i) {
    // The version passed is that of the agent now starting. 1.0.0 is the previous one, which is
    // told to run the new build in its place.
    auto start = stv::trialAtStart(dir.path(), "1.0.0", now += 20, logger);
    EXPECT_EQ(start.runInstead, exe + ".new") << "start " << i;
    EXPECT_EQ(start.installedExe, "");
  }
  // The fourth start: three tries have been used up, so the new build is removed, its version is
  // refused and the previous agent runs on.
  auto last = stv::trialAtStart(dir.path(), "1.0.0", now += 20, logger);
  EXPECT_EQ(last.runInstead, "");
  EXPECT_EQ(says(exe), "old");
  EXPECT_FALSE(std::filesystem::exists(exe + ".new"));
  EXPECT_FALSE(stv::trialPending(dir.path()));
  EXPECT_EQ(stv::refusedVersion(dir.path()), "1.0.1");
  EXPECT_NE(logText().find("update: 1.0.1 did not start 3 times; it is set aside and this version keeps running"),
            std::string::npos)
      << logText();
  // With the trial closed, a further start finds nothing to try.
  EXPECT_EQ(stv::trialAtStart(dir.path(), "1.0.0", now += 20, logger).runInstead, "");
}

TEST_F(Trial, AStartAfterTheNewAgentRanLongIsNotCountedAgainstIt) {
  std::int64_t now = 1'000'000;
  const auto ranLong = std::chrono::duration_cast<std::chrono::seconds>(stv::kTrialRanLong).count();
  // Twice the number of tries: if these starts were counted, the new build would be set aside at
  // the fourth.
  for (int i = 1; i <= 2 * stv::kTrialStarts; ++i) {
    EXPECT_EQ(stv::trialAtStart(dir.path(), "1.0.0", now += ranLong, logger).runInstead, exe + ".new") << i;
  }
  EXPECT_EQ(stv::refusedVersion(dir.path()), "");
}

TEST_F(Trial, TheNewAgentTakesThePlaceOnceItHasPolledWithAWholeExecutableThereAtEveryStep) {
  // Started as 1.0.1, the version on trial: it must not hand over to anything, but learns the path
  // it is to take.
  auto start = stv::trialAtStart(dir.path(), "1.0.1", 1'000'000, logger);
  EXPECT_EQ(start.runInstead, "");
  EXPECT_EQ(start.installedExe, exe) << "the agent on trial knows where it is to be installed";

  // The steps stand in for the system calls. Each looks at what the installed path runs just
  // before the real call is made.
  stv::ExeSteps steps;
  std::vector<std::string> seen;
  steps.link = [&](const char* from, const char* to) {
    seen.push_back(says(exe));
    return ::link(from, to);
  };
  steps.rename = [&](const char* from, const char* to) {
    seen.push_back(says(exe));
    return ::rename(from, to);
  };
  auto err = stv::confirmTrial(dir.path(), "1.0.1", steps, logger);
  ASSERT_FALSE(err) << err.message();
  // Two steps, and the old build was in place before both. The link gives it a second name, .old,
  // while it stays where it is; the rename then puts the new build over it in one move, so the
  // path is never empty.
  EXPECT_EQ(seen, (std::vector<std::string>{"old", "old"}));
  EXPECT_EQ(says(exe), "new");
  EXPECT_EQ(says(exe + ".old"), "old");
  EXPECT_FALSE(std::filesystem::exists(exe + ".new"));
  EXPECT_FALSE(stv::trialPending(dir.path()));
  // Nothing is left to do, for either version.
  EXPECT_FALSE(stv::confirmTrial(dir.path(), "1.0.1", steps, logger));
  EXPECT_EQ(stv::trialAtStart(dir.path(), "1.0.0", 1'000'100, logger).runInstead, "");
  // Still two: the second confirmation took no step.
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(Trial, AFailedStepLeavesThePreviousAgentInPlaceAndTheTrialOpen) {
  for (const char* failing : {"link", "rename"}) {
    SCOPED_TRACE(failing);
    reset();
    stv::ExeSteps steps;
    // Fails as a system call does, with -1 and errno set.
    auto fail = [](const char*, const char*) {
      errno = EACCES;
      return -1;
    };
    (std::string(failing) == "link" ? steps.link : steps.rename) = fail;
    auto err = stv::confirmTrial(dir.path(), "1.0.1", steps, logger);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(failing), std::string::npos) << err.message();
    EXPECT_EQ(says(exe), "old");
    // In the rename round the link had already been made, so confirmTrial has to take it back.
    EXPECT_FALSE(std::filesystem::exists(exe + ".old"));
    EXPECT_EQ(says(exe + ".new"), "new");
    EXPECT_TRUE(stv::trialPending(dir.path()));
    // The next start of the previous agent tries the new one again, which then takes the place.
    EXPECT_EQ(stv::trialAtStart(dir.path(), "1.0.0", 1'000'000, logger).runInstead, exe + ".new");
    // Steps left at their defaults make the real calls, so the trial that was left open can still
    // be completed.
    ASSERT_FALSE(stv::confirmTrial(dir.path(), "1.0.1", stv::ExeSteps{}, logger));
    EXPECT_EQ(says(exe), "new");
  }
}

TEST_F(Trial, AConfirmationKilledAtAnyStepLeavesAnExecutableThatRunsAndEndsAtTheNextStart) {
  // Killed before the link, before the rename, and after it (before the record is removed).
  for (int killAt = 0; killAt < 3; ++killAt) {
    SCOPED_TRACE(killAt);
    reset();
    // SIGKILL cannot be caught, so the confirmation runs in a child process. Its files stay as
    // they were at that moment, for the parent to look at.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit and not return, or it would run the rest of the tests and
    // the fixture's clean-up a second time.
    if (child == 0) {
      stv::ExeSteps steps;
      steps.link = [&](const char* from, const char* to) {
        if (killAt == 0) ::raise(SIGKILL);
        return ::link(from, to);
      };
      steps.rename = [&](const char* from, const char* to) {
        if (killAt == 1) ::raise(SIGKILL);
        int r = ::rename(from, to);
        if (killAt == 2) ::raise(SIGKILL);
        return r;
      };
      (void)stv::confirmTrial(dir.path(), "1.0.1", steps, logger);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Checks that the kill really happened; a child that got through to _exit would have tested
    // nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const std::string running = says(exe);
    ASSERT_TRUE(running == "old" || running == "new") << "'" << running << "'";
    // The rename alone decides what runs: killed before it, rounds 0 and 1, the old build is in
    // place; killed after it, round 2, the new one is.
    EXPECT_EQ(running, killAt == 2 ? "new" : "old");
    // launchd starts what is at exe: the previous agent tries the new one again, which confirms;
    // the new one, already in place, closes the trial.
    auto start = stv::trialAtStart(dir.path(), running == "new" ? "1.0.1" : "1.0.0", 1'000'000, logger);
    if (running == "old") {
      EXPECT_EQ(start.runInstead, exe + ".new");
      // In round 1 the .old link is there already, so the second confirmation has to cope with it.
      ASSERT_FALSE(stv::confirmTrial(dir.path(), "1.0.1", stv::ExeSteps{}, logger));
    } else {
      EXPECT_EQ(start.runInstead, "");
    }
    EXPECT_EQ(says(exe), "new");
    EXPECT_FALSE(stv::trialPending(dir.path()));
    EXPECT_FALSE(std::filesystem::exists(exe + ".new"));
  }
}

TEST_F(Trial, AnExecutableThatCannotBeStartedIsSetAsideAtOnce) {
  // One call is enough here; the tries that a failing start is allowed are not used up first. The
  // reason given goes into the log line.
  stv::giveUpTrial(dir.path(), "could not be started (exec: Exec format error)", logger);
  EXPECT_EQ(stv::refusedVersion(dir.path()), "1.0.1");
  EXPECT_FALSE(std::filesystem::exists(exe + ".new"));
  EXPECT_EQ(says(exe), "old");
  EXPECT_NE(logText().find("update: 1.0.1 could not be started (exec: Exec format error)"), std::string::npos);
}

// Checks only when the loop asks, never an update: the server answers each question with an error
// and notes the time. The loop waits on time that the test moves.
class UpdateLoop : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    enroll();
    guardExit();
    server.on("GET", kUpdatePath, [this](const httplib::Request&, httplib::Response& res) {
      // The handler runs on a thread of the server while the test reads the list, hence the lock.
      std::lock_guard lk(mu_);
      checks_.push_back(Clock::now());
      res.status = 500;
      res.set_content(R"({"error":"Maintenance."})", "application/json");
    });
  }
  void TearDown() override {
    stop.cancel();
    if (agent) agent->parts().update().stop();
    AgentTest::TearDown();
  }

  void guardExit() {
    agent->parts().updater().seams().exit = [](int) { ADD_FAILURE() << "the loop must not update here"; };
  }
  // A new agent with the environment as it is now and the options as the test changed them.
  void remake() {
    // SetUp made its agent before the test changed the environment, so the settings have to be
    // read again.
    options.settings = stv::readSettings();
    makeAgent();
    // A new agent comes with new seams, so the guard has to be set again.
    guardExit();
  }

  // Starts the loop on time the test moves; it waits for its first look.
  void start() {
    agent->parts().update().start(stop);
    ASSERT_TRUE(time->settle(1));
  }
  std::vector<Clock::time_point> checks() {
    std::lock_guard lk(mu_);
    return checks_;
  }
  // Moves time on by d, less a millisecond, and then by that millisecond: the checks seen after each.
  std::pair<std::size_t, std::size_t> checksAround(Clock::duration d) {
    EXPECT_TRUE(time->step(d - 1ms, 1));
    const std::size_t before = checks().size();
    EXPECT_TRUE(time->step(1ms, 1));
    return {before, checks().size()};
  }

  // A child of the moved time, so that cancelling it ends the loop and leaves timed as it is.
  stv::Context stop = timed.child();

 private:
  std::mutex mu_;
  std::vector<Clock::time_point> checks_;
};

TEST_F(UpdateLoop, IsOffOutsideTheServiceOrWhenTurnedOff) {
  struct Case {
    std::optional<std::string> service, noUpdate;
  };
  // The loop needs STV_SERVICE to be set and not empty; even then STV_NO_UPDATE turns it off.
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{"", std::nullopt}, Case{"1", "1"}}) {
    ScopedEnv service("STV_SERVICE", c.service);
    ScopedEnv off("STV_NO_UPDATE", c.noUpdate);
    ScopedEnv first("STV_UPDATE_FIRST", "1ms");
    remake();
    agent->parts().update().start(stop);
    // A loop that ran would be waiting for its first check, due after a millisecond.
    EXPECT_TRUE(time->settle(0));
    // Far beyond the first wait of 1 ms, so a loop that was running would have asked the server by
    // now.
    time->advance(1h);
    EXPECT_TRUE(time->settle(0));
    agent->parts().update().stop();
  }
  EXPECT_TRUE(checks().empty());
}

TEST_F(UpdateLoop, ChecksAfterTheFirstWaitThenOnlyAfterTheLongWait) {
  ScopedEnv service("STV_SERVICE", "1");
  ScopedEnv off("STV_NO_UPDATE", std::nullopt);
  ScopedEnv first("STV_UPDATE_FIRST", "300ms");
  remake();
  start();
  EXPECT_EQ(checksAround(300ms), std::make_pair(std::size_t{0}, std::size_t{1}));
  // The first check failed, and the next still comes only after the full wait: an error brings no
  // earlier retry.
  EXPECT_EQ(checksAround(agent->parts().timing().updateEvery), std::make_pair(std::size_t{1}, std::size_t{2}));
  EXPECT_NE(log().find("update: Maintenance."), std::string::npos) << log();
}

TEST_F(UpdateLoop, PutsTheCheckOffWhileAJobRuns) {
  ScopedEnv service("STV_SERVICE", "1");
  ScopedEnv off("STV_NO_UPDATE", std::nullopt);
  ScopedEnv first("STV_UPDATE_FIRST", "50ms");
  // Set directly, so it is not scaled: the loop looks after 50 ms and, put off by the job, again
  // at 450 ms and 850 ms.
  options.timing.updateBusyRetry = 400ms;
  remake();
  startJob();
  start();
  ASSERT_TRUE(time->step(50ms, 1));
  ASSERT_TRUE(time->step(400ms, 1));
  EXPECT_TRUE(checks().empty()) << "put off twice while the job runs";
  // The job ends at 450 ms, just after the second look. The check must be missing at 849 ms and
  // there at 850 ms.
  endJob();
  // The next look comes one put-off wait after the last, not at once.
  EXPECT_EQ(checksAround(400ms), std::make_pair(std::size_t{0}, std::size_t{1}));
}

}  // namespace
