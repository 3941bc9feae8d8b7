/*
 * Drives the agent's Connect call against a scripted fake server and checks what it sends, what it
 * stores and what it leaves alone. A test usually scripts the enrol and poll routes, calls
 * Connect, then compares three places: the requests the server recorded, the state on disk and the
 * live session. Connect returns an error object that tests false on success. The tests also pin
 * how enrolment and polling meet: success wakes the poll loop, and a poll answered after a new
 * enrolment must not touch the new identity.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/agent.hpp"
#include "agent_fixture.hpp"

using namespace std::chrono_literals;
using stv::State;
using stv::test::AgentTest;
using stv::test::FakeServer;

namespace {

class EnrollTest : public AgentTest {
 protected:
  // A computer the server removed (410), whose session then held credentials and a block from a poll
  // answered without an identity, and lost its connection: every session field away from a fresh one.
  void removedWithEverySessionFieldSet() {
    // The order matters: the 410 needs an enrolled computer to poll, the credentials and block are
    // put in after the removal, and the lost connection comes last so that its sentence is the one
    // left in lastError. The closing asserts prove each field is set, so a later check that it was
    // cleared means something.
    enroll("gone-id", "gone-secret");
    server.on("POST", "/api/agent/poll", FakeServer::reply(410, R"({"error":"This computer was removed."})"));
    ASSERT_TRUE(agent->parts().poll().pollOnce(bg, false, false));
    stv::PollResp answer;
    answer.Storage.emplace();
    answer.Blocked = "refused";
    answer.BlockedText = "Paused.";
    answered(answer);
    agent->parts().link().lostConnection();
    const stv::Session s = session();
    ASSERT_TRUE(s.revoked);
    ASSERT_EQ(s.lastError, "No connection to Stavenor. Trying again.");
    ASSERT_TRUE(s.creds);
    ASSERT_EQ(s.blocked, "refused");
    ASSERT_EQ(s.blockedText, "Paused.");
  }

  std::vector<stv::test::RecordedRequest> enrolments() const {
    std::vector<stv::test::RecordedRequest> out;
    for (auto& r : server.requests()) {
      if (r.path == "/api/agent/enroll") out.push_back(r);
    }
    return out;
  }
};

}  // namespace

TEST_F(EnrollTest, SuccessStartsAfreshUnderTheNewIdentityAndWakesThePollLoop) {
  // Fills the stored state with values that differ from the defaults, such as ConfigRev 12, so
  // that a field Connect failed to reset would show in the comparison below.
  arrange([](State& s) {
    s.ComputerName = "Old name";
    s.Place = "Old place";
    s.ConfigRev = 12;
    s.LastRun = 100;
    s.FailCount = 2;
    s.Config.Folders = {"/Users/kim"};
    s.Volumes = {{"/Users/kim", "SER"}};
    s.Pending = {stv::PendingFile{"/a", "data/a", 1}};
    s.History = {stv::LocalJob{"backup", "success", 1, 2, 3, 4, "old"}};
    s.InProgress = "backup";
  });
  removedWithEverySessionFieldSet();
  server.on("POST", "/api/agent/enroll", FakeServer::reply(200, R"({"computer_id":"comp-9","secret":"n3w"})"));

  ASSERT_FALSE(agent->Connect("  AB12-CD34 "));

  auto sent = enrolments();
  ASSERT_EQ(sent.size(), 1u);
  // After the removal the enrolment goes out without the old identity, unlike the re-enrolment of
  // a computer that is still enrolled.
  EXPECT_FALSE(sent[0].hasHeader("Authorization"));
  auto body = nlohmann::json::parse(sent[0].body);
  // The code is sent exactly as typed, spaces included; the agent does not trim it.
  EXPECT_EQ(body.at("code"), "  AB12-CD34 ");
  EXPECT_EQ(body.at("state").at("os"), "darwin");
  EXPECT_EQ(body.at("state").at("volumes").at(0).at("path"), "/");

  // Read from the directory by a separate store, so this checks what reached the disk and not the
  // agent's copy in memory.
  State s = stv::loadStore(dir.path())->get();
  State want = stv::defaultState();
  want.ComputerID = "comp-9";
  want.Secret = "n3w";
  EXPECT_EQ(stv::json::encode(s), stv::json::encode(want));
  EXPECT_TRUE(agent->parts().link().enrolled());
  {
    const stv::Session s = session();
    EXPECT_FALSE(s.revoked);
    EXPECT_EQ(s.lastError, "");
    EXPECT_FALSE(s.creds);
    EXPECT_EQ(s.blocked, "");
    EXPECT_EQ(s.blockedText, "");
  }
  EXPECT_TRUE(agent->parts().wake().pending());
  EXPECT_NE(log().find("connected as computer comp-9\n"), std::string::npos);
  // The new secret must not appear in the log, though the computer id does.
  EXPECT_EQ(log().find("n3w"), std::string::npos);
}

TEST_F(EnrollTest, ReEnrolmentCarriesTheOldIdentityOnceThenTheNewOne) {
  enroll("old-id", "old-secret");
  server.on("POST", "/api/agent/enroll", FakeServer::reply(200, R"({"computer_id":"new-id","secret":"new-secret"})"));
  server.on("POST", "/api/agent/poll", FakeServer::reply(200, "{}"));
  ASSERT_FALSE(agent->Connect("CODE"));
  ASSERT_FALSE(agent->parts().poll().pollOnce(bg, false, false));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer old-id.old-secret");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer new-id.new-secret");
  // The revision starts again at 0 under the new identity.
  EXPECT_NE(reqs[1].body.find(R"("config_rev":0)"), std::string::npos);
}

TEST_F(EnrollTest, FailuresGiveTheirSentenceAndChangeNothing) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string sentence;
  };
  const std::string unreachable = "Could not reach Stavenor. Check the internet connection and try again.";
  // A status other than 200 gives the server's own sentence, or one naming the status if there is
  // none, as with the empty 404. A 200 whose identity cannot be used counts as unreachable.
  const Case cases[] = {
      {"refused with a sentence", 400, R"({"error":"This code has expired."})", "This code has expired."},
      {"refused without one", 404, "", "The Stavenor server answered with an error (404)."},
      {"unreadable answer", 200, "<html>", unreachable},
      {"wrong member types", 200, R"({"computer_id":42,"secret":"s"})", unreachable},
      {"a header in the secret", 200, R"({"computer_id":"c","secret":"s\r\nX-Evil: 1"})", unreachable},
      {"a line break in the id", 200, R"({"computer_id":"c\n2026/01/01 forged","secret":"s"})", unreachable},
      {"a NUL in the id", 200, R"({"computer_id":"c\u0000","secret":"s"})", unreachable},
      {"an oversized secret", 200, R"({"computer_id":"c","secret":")" + std::string(4096, 'x') + "\"}", unreachable},
  };
  removedWithEverySessionFieldSet();
  // Stores an identity for the failures to preserve, while the session stays revoked from the step
  // before; both must still hold at the end.
  enroll("kept-id", "kept-secret");
  const std::string before = stv::test::readText(agent->parts().state().path());
  for (const auto& c : cases) {
    server.on("POST", "/api/agent/enroll", FakeServer::reply(c.status, c.body));
    auto err = agent->Connect("X");
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.sentence) << c.name;
    // Only 400 and 404 are HTTP errors here; a 200 with a bad body is not.
    EXPECT_EQ(err.isHttp(), c.status != 200) << c.name;
  }
  server.stop();
  EXPECT_EQ(agent->Connect("X").message(), unreachable);
  EXPECT_EQ(stv::test::readText(agent->parts().state().path()), before);
  EXPECT_TRUE(session().revoked);
  EXPECT_FALSE(agent->parts().wake().pending());
}

TEST_F(EnrollTest, ASlowServerMeetsTheDeadline) {
  // The late answer is a valid identity, so only the deadline can make this Connect fail.
  server.on("POST", "/api/agent/enroll", [this](const httplib::Request&, httplib::Response& res) {
    server.stall(2s);
    res.set_content(R"({"computer_id":"late","secret":"s"})", "application/json");
  });
  auto t0 = stv::Clock::now();
  auto err = agent->Connect("X");
  auto took = stv::Clock::now() - t0;
  EXPECT_EQ(err.message(), "Could not reach Stavenor. Check the internet connection and try again.");
  EXPECT_GE(took, scaled(30));
  EXPECT_LT(took, 2s) << "the deadline, not the server's answer, ended it";
  EXPECT_FALSE(agent->parts().link().enrolled());
}

// The id alone decides whether the computer is enrolled: the secret "s" is stored, yet enrolled()
// stays false.
TEST_F(EnrollTest, AnEmptyIdentityIsStoredAndLeavesTheComputerNotEnrolled) {
  server.on("POST", "/api/agent/enroll", FakeServer::reply(200, R"({"computer_id":"","secret":"s"})"));
  EXPECT_FALSE(agent->Connect("X"));
  EXPECT_FALSE(agent->parts().link().enrolled());
  EXPECT_EQ(agent->parts().state().get().Secret, "s");
}

TEST_F(EnrollTest, APollAnswerMeantForThePreviousIdentityIsNotApplied) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"removed", 410, R"({"error":"This computer was removed."})"},
      {"blocked", 403, R"({"error":"Paused by the administrator."})"},
      {"settings and storage", 200,
       R"({"config_rev":7,"computer_name":"Old Mac","config":{"folders":["/Users/kim"]},)"
       R"("storage":{"bucket":"b","prefix":"old","access_key":"AK","secret_key":"SK"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins under the old identity again, since the one before ended under the new.
    enroll("old-id", "old-secret");
    // Shared with the server's handler by value: the answer's passage through the socket is an
    // ordering ThreadSanitizer cannot see.
    auto release = std::make_shared<std::atomic<bool>>(false);
    server.on("POST", "/api/agent/poll",
              [release, status = c.status, body = c.body](const httplib::Request&, httplib::Response& res) {
                // Holds the poll's answer until the new enrolment is done, but for about 5 seconds
                // at the least count (1000 waits of 5 ms), so the handler cannot wait forever.
                for (int i = 0; i < 1000 && !*release; i++) std::this_thread::sleep_for(5ms);
                res.status = status;
                res.set_content(body, "application/json");
              });
    server.on("POST", "/api/agent/enroll", FakeServer::reply(200, R"({"computer_id":"new-id","secret":"new-secret"})"));
    // The server's record grows from case to case, so the wait below counts from here.
    const auto before = server.requests().size();
    std::thread poll([&] { (void)agent->parts().poll().pollOnce(bg, true, false); });
    // The poll must have reached the server under the old identity before Connect replaces it;
    // otherwise it could go out with the new one and test nothing.
    ASSERT_TRUE(server.waitForRequests(before + 1, 5000));
    ASSERT_FALSE(agent->Connect("CODE"));
    *release = true;
    // Once joined, the poll has finished with the late answer, so the checks below cannot run too
    // early.
    poll.join();

    State s = stv::loadStore(dir.path())->get();
    State want = stv::defaultState();
    want.ComputerID = "new-id";
    want.Secret = "new-secret";
    EXPECT_EQ(stv::json::encode(s), stv::json::encode(want));
    const stv::Session live = session();
    // Each check answers to a case: 410 would set revoked, 403 blocked, and the 200 with storage
    // creds; its config_rev 7 would show in the state above.
    EXPECT_FALSE(live.revoked);
    EXPECT_FALSE(live.creds);
    EXPECT_EQ(live.blocked, "");
  }
}
