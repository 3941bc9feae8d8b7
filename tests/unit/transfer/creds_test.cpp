/*
 * Puts a set of storage credentials into the agent, asks the runner for credentials and looks at
 * which set comes back and how many polls the server saw. hold() stands for an earlier poll
 * answer, polls.script() prepares the answer of a refresh poll, and freshCreds asks for writing
 * while readCreds asks for reading. The bucket name tells the source: "held" was there before,
 * "fresh" came with a refresh. An answer has to be scripted before the call that polls for it.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "agent/agent.hpp"
#include "agent_fixture.hpp"
#include "http_date_text.hpp"
#include "poll_server.hpp"

using namespace std::chrono_literals;
using stv::Storage;
using stv::test::AgentTest;
using stv::test::PollServer;

namespace {

class CredsTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    enroll();
  }
  void hold(std::int64_t expiresIn, bool readOnly = false, const std::string& blocked = "",
            const std::string& blockedText = "") {
    stv::PollResp answer;
    answer.Storage.emplace();
    answer.Storage->Bucket = "held";
    // Zero is handed on as ExpiresAt 0 and not as the present second; another number counts from
    // now, so -86400 gives a moment one day past.
    answer.Storage->ExpiresAt = expiresIn ? std::time(nullptr) + expiresIn : 0;
    answer.Storage->ReadOnly = readOnly;
    answer.Blocked = blocked;
    answer.BlockedText = blockedText;
    answered(answer);
  }
  PollServer polls{server};
  static constexpr const char* kNewCreds =
      R"({"storage":{"bucket":"fresh","prefix":"p","access_key":"AK","secret_key":"SK","expires_at":0}})";
};

}  // namespace

// Two hours are enough for writing and 2000 seconds for reading, while the next test shows 3600
// and 1800 to be too few; the limits lie between.
TEST_F(CredsTest, GoodHeldCredentialsAreGivenWithoutAPoll) {
  hold(7200);
  auto [w, werr] = directRunner().freshCreds(bg);
  ASSERT_FALSE(werr);
  EXPECT_EQ(w.Bucket, "held");
  hold(2000, true, "quota", "Storage quota reached.");
  auto [r, rerr] = directRunner().readCreds(bg);
  ASSERT_FALSE(rerr) << "reading ignores read-only and the block";
  EXPECT_EQ(r.Bucket, "held");
  EXPECT_TRUE(polls.polls().empty());
}

TEST_F(CredsTest, WeakCredentialsCauseARefreshPollWhoseCredentialsAreGiven) {
  struct Case {
    const char* name;
    std::int64_t expiresIn;
    bool readOnly;
    bool forWriting;
  };
  const Case cases[] = {
      {"writing, one hour left", 3600, false, true},
      {"writing, read-only", 0, true, true},
      {"reading, half an hour left", 1800, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hold(c.expiresIn, c.readOnly);
    polls.script(200, kNewCreds);
    size_t before = polls.polls().size();
    auto [s, err] = c.forWriting ? directRunner().freshCreds(bg) : directRunner().readCreds(bg);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(s.Bucket, "fresh");
    auto seen = polls.polls();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_TRUE(seen.back().needCreds);
    EXPECT_FALSE(seen.back().wait);
  }
}

// Expiry is a moment of the server's clock: judged by it when its answers said how far this
// computer's clock is off.
TEST_F(CredsTest, CredentialsAreJudgedByTheServersClock) {
  // The time left by the server's clock is expiresIn minus serverAhead: 7200 - 172800 = -165600
  // seconds, long expired, and -86400 + 172800 = 86400 seconds, a day left.
  const struct {
    const char* name;
    std::int64_t serverAhead;  // the server's clock minus this computer's
    std::int64_t expiresIn;    // by this computer's clock
    bool refreshed;
  } cases[] = {
      {"this clock 2 days behind: by the server's, expired", 2 * 86400, 7200, true},
      {"this clock 2 days ahead: by the server's, a day left", -2 * 86400, -86400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("GET", "/dated", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("Date", stv::test::httpDate(std::time(nullptr) + c.serverAhead));
      res.set_content("{}", "application/json");
    });
    // This call is made for its Date header alone; it has to come before freshCreds, which judges
    // the expiry by the clock difference learned from it.
    ASSERT_FALSE(agent->parts().link().call(bg, "GET", "/dated"));
    hold(c.expiresIn);
    polls.script(200, kNewCreds);
    const size_t before = polls.polls().size();
    auto [s, err] = directRunner().freshCreds(bg);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(s.Bucket, c.refreshed ? "fresh" : "held");
    EXPECT_EQ(polls.polls().size(), before + (c.refreshed ? 1 : 0));
  }
}

// Credentials with two hours left would be given at once, but a block makes writing ask again. The
// answer brings a new bucket and still the block, and the block wins.
TEST_F(CredsTest, ABlockedAgentPollsForWritingAndFailsWithTheBlockedSentence) {
  hold(7200, false, "quota", "Storage quota reached.");
  polls.script(200, R"({"blocked":"quota","blocked_text":"Storage quota reached.",)"
                    R"("storage":{"bucket":"fresh"}})");
  auto [s, err] = directRunner().freshCreds(bg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Storage quota reached.");
  EXPECT_EQ(polls.polls().size(), 1u);
  // The block lifted: the credentials held now are given without testing them again.
  polls.script(200, R"({"storage":{"bucket":"after","read_only":true}})");
  auto [s2, err2] = directRunner().freshCreds(bg);
  ASSERT_FALSE(err2);
  // A read-only set held beforehand would cause a refresh for writing; one just brought by the
  // refresh is given as it is.
  EXPECT_EQ(s2.Bucket, "after");
}

TEST_F(CredsTest, FailedOrEmptyRefreshPollsGiveTheirSentences) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string forWriting, forReading;
  };
  const Case cases[] = {
      {"refused", 403, R"({"error":"Backups for this computer are paused."})", "Backups for this computer are paused.",
       "Backups for this computer are paused."},
      {"server error", 500, "", "The Stavenor server answered with an error (500).",
       "The Stavenor server answered with an error (500)."},
      {"unreadable", 200, "<html>", "No connection to Stavenor.", "No connection to Stavenor."},
      {"no credentials", 200, "{}", "Cloud storage is not ready yet.", "The backup cannot be reached right now."},
      {"blocked, no credentials", 200, R"({"blocked":"b","blocked_text":"Paused."})", "Paused.", "Paused."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool writing : {true, false}) {
      // Earlier rounds may leave a block behind: the 403 blocks the agent, and so does the last
      // case. Dropping the credentials and taking in an empty answer makes each round start
      // without either, so that it has to poll.
      agent->parts().link().dropCreds();
      answered({});
      polls.script(c.status, c.body);
      auto [s, err] = writing ? directRunner().freshCreds(bg) : directRunner().readCreds(bg);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), writing ? c.forWriting : c.forReading);
      EXPECT_EQ(err.isHttp(), c.status != 200);
    }
  }
  // The 403 of a refresh poll blocks the agent like the loop's own polls.
  polls.script(403, R"({"error":"Paused by the administrator."})");
  (void)directRunner().freshCreds(bg);
  EXPECT_EQ(session().blocked, "refused");
}

TEST_F(CredsTest, RefreshPollGivesUpAtItsDeadline) {
  server.on("POST", "/api/agent/poll", [this](const httplib::Request&, httplib::Response& res) {
    server.stall(3s);
    res.set_content("{}", "application/json");
  });
  auto t0 = stv::Clock::now();
  auto [s, err] = directRunner().readCreds(bg);
  auto took = stv::Clock::now() - t0;
  EXPECT_EQ(err.message(), "No connection to Stavenor.");
  // The lower bound shows that the call really waited out the deadline given by scaled(60) instead
  // of failing at once.
  EXPECT_GE(took, scaled(60));
  EXPECT_LT(took, 3s) << "the deadline, not the server's answer, ended it";
}

TEST_F(CredsTest, RefreshPollsRaceSafelyWithThePollLoop) {
  polls.setHold(1ms);
  // Odd rounds bring a full set, even ones an answer without storage, so both outcomes can turn up
  // in the threads below.
  for (int i = 0; i < 40; i++) polls.script(200, i % 2 ? kNewCreds : R"({"prefix":"other"})");
  auto stop = bg.child();
  agent->parts().poll().start(stop);
  std::mutex mu;
  std::vector<std::pair<Storage, stv::Error>> results;
  std::vector<std::thread> jobs;
  for (int t = 0; t < 3; t++) {
    jobs.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        auto r = t % 2 ? agent->parts().runner().readCreds(bg) : agent->parts().runner().freshCreds(bg);
        // The lock is taken after the call, so the calls themselves overlap and only the
        // collecting is done one at a time.
        std::lock_guard lk(mu);
        results.push_back(std::move(r));
      }
    });
  }
  for (auto& j : jobs) j.join();
  stop.cancel();
  agent->parts().poll().stop();
  ASSERT_EQ(results.size(), 30u);
  for (const auto& [s, err] : results) {
    if (err) {
      EXPECT_TRUE(err.message() == "Cloud storage is not ready yet." ||
                  err.message() == "The backup cannot be reached right now.")
          << err.message();
    } else {
      // Bucket and key are both checked: a set mixed from two answers would show here.
      EXPECT_EQ(s.Bucket, "fresh");
      EXPECT_EQ(s.SecretKey, "SK");
    }
  }
}
