// Self-update: which offers are taken, the checked download and the swap, and the loop's timing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "agent/agent.hpp"
#include "agent/update.hpp"
#include "agent_fixture.hpp"
#include "base/sha256.hpp"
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

// Calls ok until it holds or the limit has passed, sleeping 10 ms between tries. The clock is read
// only after a failed try, so ok runs at least once, even with a limit of zero.
template <class F>
bool waitFor(F ok, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (!ok()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A missing or empty part counts as zero: 1.0 equals 1.0.0, and 1..1 reads as 1.0.1. 1.10.0 beats
// 1.9.0 because 10 > 9, where a comparison as text would say the opposite. 1.0.1-beta must not
// beat 1.0.0 on the digits before its suffix. The last pair is too long for a 64-bit integer and
// still has to be told apart.
TEST(Newer, ComparesDottedPartsAsNumbers) {
  struct Case {
    const char *a, *b;
    bool want;
  };
  const Case cases[] = {
      {"1.0.1", "1.0.0", true},     {"1.0.0.1", "1.0.0", true},   {"2", "1.0.0", true},
      {"1.0", "1.0.0", false},      {"1.0.0", "1.0.0", false},    {"1.10.0", "1.9.0", true},
      {"1.9.0", "1.10.0", false},   {"1.0.0-beta", "1.0.0", false}, {"1.0.1-beta", "1.0.0", false},
      {"1.0.0", "1.0.1", false},    {"", "1.0.0", false},         {"1.0.0", "", true},
      {"01.0.1", "1.0.0", true},    {"1..1", "1.0.0", true},      {"x.y.z", "0.0.0", false},
      {"1.-1", "1.0", false},       {"99999999999999999999999", "99999999999999999999998", true},
  };
  for (const auto& c : cases) EXPECT_EQ(newer(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// 1.5m is 90 s and 1h30m is 3600 + 1800 = 5400 s. A number without a unit, a zero and a negative
// wait all fall back to 180 s, just as an unset variable does.
TEST(UpdateFirstWait, TakesReadableDurationsElse180Seconds) {
  struct Case {
    std::optional<std::string> value;
    Clock::duration want;
  };
  const Case cases[] = {
      {"10s", 10s},       {"1.5m", 90s},  {"1h30m", 5400s}, {"250ms", 250ms}, {std::nullopt, 180s}, {"", 180s},
      {"soon", 180s},     {"10", 180s},   {"0", 180s},      {"0s", 180s},     {"-10s", 180s},
  };
  for (const auto& c : cases) {
    ScopedEnv env("STV_UPDATE_FIRST", c.value);
    EXPECT_EQ(stv::updateFirstWait(), c.want) << c.value.value_or("(unset)");
  }
}

const std::string kUpdatePath = "/api/agent/update";
const std::string kDownloadPath = "/dl/agent/darwin-amd64";
// Differs from newBinary(), so reading the executable tells which of the two is in place.
const std::string kOld = "#!old agent\n";

// 300 KiB of one letter with a different first byte, so pieces put together in the wrong order do
// not compare equal.
std::string newBinary() {
  std::string s(300 * 1024, 'n');
  s[0] = 'N';
  return s;
}

std::string upper(std::string s) {
  // std::toupper is undefined for negative values, and a plain char may be negative, hence the
  // cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Announces the whole binary but sends only its first half.
FakeServer::Handler cutShort() {
  // The full size goes into the response header, then 150 of the 300 KiB are written. Returning
  // false makes httplib give up the response, so the client sees the connection end early.
  return [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(newBinary().size(), "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               std::string b = newBinary();
                               sink.write(b.data(), b.size() / 2);
                               return false;
                             });
  };
}

class SelfUpdate : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    enroll();
    std::filesystem::create_directories(dir / "app");
    writeText(exe(), kOld);
    ::chmod(exe().c_str(), 0755);
    agent->updater.exePath = exe();
    // This hook returns, unlike a real exit, so selfUpdate also comes back to the test after a
    // successful swap.
    agent->updater.exit = [this](int status) { exited = status; };
    server.on("GET", kDownloadPath, [](const httplib::Request&, httplib::Response& res) {
      res.set_content(newBinary(), "application/octet-stream");
    });
  }

  std::string exe() const { return dir / "app/stavenor-agent"; }
  std::string downloadURL() const { return server.url() + kDownloadPath; }
  std::string goodDigest() const { return stv::sha256Hex(newBinary()); }

  // Tests call this again for the same path and count on the newest answer being the one served.
  void offer(const std::string& version, const std::string& url, const std::string& sha) {
    stv::UpdateInfo info{version, url, sha};
    server.on("GET", kUpdatePath, FakeServer::reply(200, stv::json::encode(info)));
  }

  // Recorded paths include the query, so this counts requests for exactly kDownloadPath. Each
  // comparison adds 0 or 1.
  int downloads() const {
    int n = 0;
    for (const auto& r : server.requests()) n += r.path == kDownloadPath;
    return n;
  }

  // The running executable as it was, nothing left beside it, the process not ended.
  void expectUntouched(const std::string& what) {
    EXPECT_EQ(readText(exe()), kOld) << what;
    EXPECT_FALSE(std::filesystem::exists(exe() + ".new")) << what;
    EXPECT_FALSE(std::filesystem::exists(exe() + ".old")) << what;
    EXPECT_FALSE(exited) << what;
  }

  // Empty until the exit hook runs, which keeps "did not exit" apart from an exit with status 0.
  std::optional<int> exited;
};

TEST_F(SelfUpdate, InstallsACheckedNewerBuildKeepsTheOldOneAndExits3) {
  offer("1.0.1", downloadURL(), goodDigest());
  // Leftovers of an earlier attempt: an old copy, and a .new that is a link to another file.
  writeText(exe() + ".old", "older still");
  writeText(dir / "victim", "keep me");
  // Opening .new for writing as it stands would follow the link and overwrite victim. The check on
  // victim further down proves that the link was replaced and not written through.
  std::filesystem::create_symlink(dir / "victim", exe() + ".new");

  auto err = agent->selfUpdate(bg);

  EXPECT_FALSE(err) << err.message();
  // An empty optional never equals 3, so this also fails when the exit hook was not called at all.
  EXPECT_EQ(exited, 3);
  EXPECT_EQ(readText(exe()), newBinary());
  EXPECT_EQ(modeOf(exe()), 0755);
  // The leftover "older still" must be gone: .old holds the build that was running just before
  // this swap.
  EXPECT_EQ(readText(exe() + ".old"), kOld);
  EXPECT_FALSE(std::filesystem::exists(exe() + ".new"));
  EXPECT_EQ(readText(dir / "victim"), "keep me");
  EXPECT_NE(log().find("updated 1.0.0 -> 1.0.1; restarting"), std::string::npos) << log();

  // The question carries the agent's identity; the download carries neither it nor the agent's name.
  for (const auto& r : server.requests()) {
    if (r.path.starts_with(kUpdatePath)) {
      EXPECT_EQ(r.path, kUpdatePath + "?os=darwin&arch=amd64");
      EXPECT_EQ(r.header("Authorization"), "Bearer comp-1.s3cret");
    } else {
      EXPECT_FALSE(r.hasHeader("Authorization"));
      EXPECT_EQ(r.header("User-Agent").find("StavenorBackup"), std::string::npos);
    }
  }
}

// Each row spoils one field and keeps the others good, so the refusal can be put down to that
// field. An offer that is not taken is no error: selfUpdate returns without one, and nothing is
// fetched.
TEST_F(SelfUpdate, IgnoresOffersItMustNotTake) {
  const std::string good = goodDigest();
  // Several URLs below begin with this text yet lead elsewhere. With port 5000, a trailing 0 makes
  // it 50000; with an @ behind it, the text becomes the user part and evil.example the host. A
  // plain prefix comparison would accept both.
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* what;
    std::string version, url, sha;
  };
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
    auto err = agent->selfUpdate(bg);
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
  // Every digest here has 64 digits, so the offer itself passes and the failure comes after the
  // download has begun. The upper-case row shows that digests are compared with regard to case.
  const Case cases[] = {
      {"wrong digest", stv::sha256Hex("something else"), nullptr},
      {"upper-case digest", upper(goodDigest()), nullptr},
      {"cut short", goodDigest(), cutShort()},
      {"not found", goodDigest(), FakeServer::reply(404, "{}")},
      {"server error", goodDigest(), FakeServer::reply(500, "")},
  };
  for (const auto& c : cases) {
    // A handler set by one row stays for the next. Rows that want the real binary from SetUp
    // therefore have to come before the first row with its own handler.
    if (c.download) server.on("GET", kDownloadPath, c.download);
    offer("1.0.1", downloadURL(), c.sha);
    auto err = agent->selfUpdate(bg);
    EXPECT_TRUE(err) << c.what;
    // A bad digest, a short body and an HTTP error all end in the same message.
    EXPECT_NE(err.message().find("unexpected end of data"), std::string::npos) << c.what << ": " << err.message();
    expectUntouched(c.what);
  }
}

TEST_F(SelfUpdate, GivesTheServersRefusalAndAnUnreachableServerAsErrors) {
  server.on("GET", kUpdatePath, FakeServer::reply(401, R"({"error":"Unknown computer."})"));
  auto err = agent->selfUpdate(bg);
  EXPECT_TRUE(err.isHttp());
  EXPECT_EQ(err.message(), "Unknown computer.");
  // Status 200 is not enough: an answer that cannot be parsed has to come back as an error too.
  server.on("GET", kUpdatePath, FakeServer::reply(200, "{not json"));
  EXPECT_TRUE(agent->selfUpdate(bg));
  expectUntouched("refused");
}

TEST_F(SelfUpdate, FailedRenamesLeaveTheRunningExecutableInPlace) {
  offer("1.0.1", downloadURL(), goodDigest());
  for (int failing : {1, 2}) {
    int calls = 0;
    // Fails only the call whose number equals failing and passes the others to the real rename.
    // After a failed second call, a further rename can thus still put the old executable back,
    // which the checks below expect.
    agent->updater.rename = [&](const char* from, const char* to) {
      if (++calls == failing) {
        // The real call reports its reason through errno, so the replacement sets it before
        // returning -1.
        errno = EACCES;
        return -1;
      }
      return ::rename(from, to);
    };
    auto err = agent->selfUpdate(bg);
    ASSERT_TRUE(err) << "rename " << failing;
    EXPECT_NE(err.message().find("rename"), std::string::npos) << err.message();
    EXPECT_EQ(readText(exe()), kOld) << "rename " << failing;
    EXPECT_FALSE(std::filesystem::exists(exe() + ".old")) << "rename " << failing;
    EXPECT_FALSE(exited);
    // After a failed second rename the checked download stays; after the first it is removed.
    EXPECT_EQ(std::filesystem::exists(exe() + ".new"), failing == 2) << "rename " << failing;
  }
}

TEST_F(SelfUpdate, AStoppedDownloadLeavesNothingBehind) {
  offer("1.0.1", downloadURL(), goodDigest());
  server.on("GET", kDownloadPath, [](const httplib::Request&, httplib::Response& res) {
    // 300 KiB in pieces of 4096 bytes make 75 pieces. With 50 ms before each but the first, the
    // whole takes about 3.7 s, so the cancel after 300 ms lands in the middle of the download.
    res.set_content_provider(newBinary().size(), "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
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
  auto err = agent->selfUpdate(ctx);
  // The thread uses ctx by reference and must end before ctx does. Destroying a std::thread that
  // was not joined would also terminate the program.
  stopper.join();
  EXPECT_TRUE(err);
  expectUntouched("cancelled");
}

// Runs updateLoop on its own thread against a server that notes the time of each check and answers
// 500. No update can follow from that, so a call of the exit hook fails the test.
class UpdateLoop : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    enroll();
    agent->updater.exit = [](int) { ADD_FAILURE() << "the loop must not update here"; };
    server.on("GET", kUpdatePath, [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu_);
      checks_.push_back(Clock::now());
      res.status = 500;
      res.set_content(R"({"error":"Maintenance."})", "application/json");
    });
  }
  // The order matters: cancelling lets the loop return, joining waits for it, and only then may
  // the base class take down what the loop uses.
  void TearDown() override {
    stop.cancel();
    if (loop_.joinable()) loop_.join();
    AgentTest::TearDown();
  }

  void start() {
    // Taken before the thread starts, so a wait measured from here is never shorter than the one
    // the loop made.
    started = Clock::now();
    loop_ = std::thread([this] { agent->updateLoop(stop); });
  }
  std::vector<Clock::time_point> checks() {
    std::lock_guard lk(mu_);
    return checks_;
  }
  static std::chrono::milliseconds since(Clock::time_point from, Clock::time_point to) {
    // The cast drops fractions of a millisecond: 450.9 ms counts as 450.
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
  }

  stv::Context stop = bg.child();
  Clock::time_point started;

 private:
  std::mutex mu_;
  std::vector<Clock::time_point> checks_;
  std::thread loop_;
};

TEST_F(UpdateLoop, IsOffOutsideTheServiceOrWhenTurnedOff) {
  struct Case {
    std::optional<std::string> service, noUpdate;
  };
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{"", std::nullopt}, Case{"1", "1"}}) {
    ScopedEnv service("STV_SERVICE", c.service);
    ScopedEnv off("STV_NO_UPDATE", c.noUpdate);
    // With a first wait of 1 ms, a loop that was wrongly on would ask the server well within the 2
    // s allowed.
    ScopedEnv first("STV_UPDATE_FIRST", "1ms");
    auto done = std::async(std::launch::async, [this] { agent->updateLoop(stop); });
    EXPECT_EQ(done.wait_for(2s), std::future_status::ready) << c.service.value_or("-") << "/" << c.noUpdate.value_or("-");
    // The future from std::async blocks in its destructor until the loop returns. Without this
    // cancel, a failed case would hang the test.
    if (done.wait_for(0s) != std::future_status::ready) stop.cancel();
  }
  EXPECT_TRUE(checks().empty());
}

TEST_F(UpdateLoop, ChecksAfterTheFirstWaitThenOnlyAfterTheLongWait) {
  ScopedEnv service("STV_SERVICE", "1");
  ScopedEnv off("STV_NO_UPDATE", std::nullopt);
  ScopedEnv first("STV_UPDATE_FIRST", "300ms");
  agent->timing.updateEvery = 1500ms;
  start();
  ASSERT_TRUE(waitFor([&] { return checks().size() >= 2; }, 5s));
  auto c = checks();
  EXPECT_GE(since(started, c[0]), 300ms);
  // Staying below updateEvery shows that the first check does not wait for the long interval.
  EXPECT_LT(since(started, c[0]), 1200ms);
  // The first check was answered with 500, so a failed check also waits the full interval and is
  // not retried sooner.
  EXPECT_GE(since(c[0], c[1]), 1500ms);
  EXPECT_NE(log().find("update: Maintenance."), std::string::npos) << log();
}

// The loop looks at 50 ms and 450 ms and finds a job both times. The job ends at about 600 ms, so
// the look at 850 ms is the first to ask the server: about 250 ms after the job's end and past 800
// ms from the start.
TEST_F(UpdateLoop, PutsTheCheckOffWhileAJobRuns) {
  ScopedEnv service("STV_SERVICE", "1");
  ScopedEnv off("STV_NO_UPDATE", std::nullopt);
  ScopedEnv first("STV_UPDATE_FIRST", "50ms");
  agent->timing.updateBusyRetry = 400ms;
  {
    std::lock_guard lk(agent->mu);
    // An empty Progress is enough, since having a value is what marks a job as running. The loop's
    // thread reads the same field, hence the lock.
    agent->progress = stv::Progress{};
  }
  start();
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(checks().empty());
  {
    std::lock_guard lk(agent->mu);
    agent->progress.reset();
  }
  auto idle = Clock::now();
  ASSERT_TRUE(waitFor([&] { return !checks().empty(); }, 3s));
  // The next look comes one put-off wait after the last, not at once.
  EXPECT_LE(since(idle, checks()[0]), 450ms);
  EXPECT_GE(since(started, checks()[0]), 800ms);
}

}  // namespace
