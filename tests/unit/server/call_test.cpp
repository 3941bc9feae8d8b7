#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "agent/core/settings.hpp"
#include "http_date_text.hpp"
#include "link_fixture.hpp"
#include "state_writer.hpp"
#include "text_search.hpp"

using namespace std::chrono_literals;
using stv::Context;
using stv::test::FakeServer;

namespace {

struct Answer {
  std::string Name;
  std::int64_t Rev = 0;
  static const stv::json::Fields<Answer>& jsonFields() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. Fields are written in this order, which the exact body comparison below depends on.
    static const stv::json::Fields<Answer> f{stv::json::field("name", &Answer::Name),
                                             stv::json::field("rev", &Answer::Rev)};
    return f;
  }
};

class CallTest : public stv::test::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    // The address as the agent reads it, trailing slashes and all.
    ::setenv("STV_SERVER", (server.url() + "//").c_str(), 1);
    // The first test expects a recorded path of exactly /api/x?os=darwin, which holds only if the
    // two added slashes are gone by the time a request is built.
    address = stv::readSettings().server;
  }
  Context ctx = Context::background();
};

}  // namespace

// The server's Date tells how far off this computer's clock is; a clock far off is logged once.
TEST_F(CallTest, TheServersDateTellsHowFarOffTheClockIs) {
  auto dated = [&](std::time_t at) {
    server.on("POST", "/api/agent/poll",
              [d = stv::test::httpDate(at)](const httplib::Request&, httplib::Response& res) {
                res.set_header("Date", d);
                res.set_content("{}", "application/json");
              });
  };
  EXPECT_FALSE(link.clockAhead());
  for (int i = 0; i < 2; i++) {
    dated(::time(nullptr) - 2 * 86400);
    ASSERT_FALSE(link.call(ctx, "POST", "/api/agent/poll"));
    ASSERT_TRUE(link.clockAhead());
    EXPECT_NEAR(static_cast<double>(*link.clockAhead()), 2 * 86400, 5);
  }
  dated(::time(nullptr));
  ASSERT_FALSE(link.call(ctx, "POST", "/api/agent/poll"));
  EXPECT_NEAR(static_cast<double>(*link.clockAhead()), 0, 5);
  const std::string logged = stv::test::readText(dir / "agent.log");
  EXPECT_EQ(stv::test::occurrences(logged, "this computer's clock is "), 1u) << logged;
  EXPECT_NE(logged.find("ahead of the server's"), std::string::npos) << logged;
}

TEST_F(CallTest, HeadersBeforeAndAfterEnrolment) {
  server.on("GET", "/api/x", FakeServer::reply(200, "{}"));
  ASSERT_FALSE(link.call(ctx, "GET", "/api/x"));
  stv::test::StateWriter::update(*st, [](stv::State& s) { s.ComputerID = "comp"; });
  ASSERT_FALSE(link.call(ctx, "GET", "/api/x?os=darwin"));
  stv::test::StateWriter::update(*st, [](stv::State& s) { s.Secret = "sec"; });
  ASSERT_FALSE(link.call(ctx, "GET", "/api/x"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), "StavenorBackup/1.0.0");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].path, "/api/x?os=darwin");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer comp.");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer comp.sec");
}

TEST_F(CallTest, AStoredIdentityWithALineBreakNeverBecomesAHeader) {
  server.on("GET", "/api/x", FakeServer::reply(200, "{}"));
  stv::test::StateWriter::update(*st, [](stv::State& s) {
    s.ComputerID = "comp";
    s.Secret = "sec\r\nX-Injected: 1";
  });
  auto err = link.call(ctx, "GET", "/api/x");
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.isHttp());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CallTest, PostsTheRecordAndDecodesTheAnswer) {
  // NAME still fills the field called "name", so keys match regardless of case, and the unknown
  // "extra" is skipped rather than refused.
  server.on("POST", "/api/agent/poll", FakeServer::reply(200, R"({"NAME":"n","rev":4,"extra":[1]})"));
  Answer in{"me", 1}, out;
  ASSERT_FALSE(link.call(ctx, "POST", "/api/agent/poll", &in, &out));
  EXPECT_EQ(out.Name, "n");
  EXPECT_EQ(out.Rev, 4);
  EXPECT_EQ(server.requests().at(0).body, R"({"name":"me","rev":1})");
}

TEST_F(CallTest, RefusalsBecomeHttpErrorsWithTheRightSentence) {
  struct Case {
    int status;
    std::string body;
    std::string sentence;
  };
  // A non-empty string under "error" becomes the sentence. HTML, an empty string, an empty body or
  // a number falls back to the general sentence with the status. The 204 and 201 rows show that a
  // success code other than 200 is a refusal too.
  const Case cases[] = {
      {400, R"({"error":"The code has expired."})", "The code has expired."},
      {403, R"({"Error":"Blocked by your administrator."})", "Blocked by your administrator."},
      {500, "<html>oops</html>", "The Stavenor server answered with an error (500)."},
      {410, R"({"error":""})", "The Stavenor server answered with an error (410)."},
      {204, "", "The Stavenor server answered with an error (204)."},
      {201, R"({"error":5})", "The Stavenor server answered with an error (201)."},
  };
  for (const auto& c : cases) {
    server.on("POST", "/p", FakeServer::reply(c.status, c.body));
    Answer out;
    // A null request gives the compiler nothing to deduce the body type from, so both types are
    // spelled out.
    auto err = link.call<stv::NoBody, Answer>(ctx, "POST", "/p", nullptr, &out);
    ASSERT_TRUE(err.isHttp()) << c.status;
    EXPECT_EQ(err.status(), c.status);
    EXPECT_EQ(err.message(), c.sentence);
  }
}

TEST_F(CallTest, UnreadableAnswersAreFailuresThatAreNotHttpErrors) {
  // The status is 200 throughout, so the error can only come from decoding: nothing at all, no
  // JSON, a string cut short, a number where text belongs, and an array where an object belongs.
  for (std::string body : {std::string(""), std::string("not json"), std::string(R"({"name":"x)"),
                           std::string(R"({"name":5})"), std::string(R"([1,2])")}) {
    server.on("POST", "/p", FakeServer::reply(200, body));
    Answer out;
    auto err = link.call<stv::NoBody, Answer>(ctx, "POST", "/p", nullptr, &out);
    EXPECT_TRUE(err) << body;
    EXPECT_FALSE(err.isHttp()) << body;
  }
  // Without a response record the body is not looked at.
  server.on("POST", "/p", FakeServer::reply(200, "not json"));
  EXPECT_FALSE(link.call(ctx, "POST", "/p"));
}

TEST_F(CallTest, AnswersBeyondEightMiBAreCutAndFailToDecode) {
  // The cut at 8 MiB falls inside the 9 MiB string, so the closing quote and brace are lost and
  // the JSON is incomplete. Name must stay empty instead of holding the part that arrived.
  std::string huge = R"({"name":")" + std::string(9 * 1024 * 1024, 'a') + R"("})";
  server.on("POST", "/p", FakeServer::reply(200, huge));
  Answer out;
  auto err = link.call<stv::NoBody, Answer>(ctx, "POST", "/p", nullptr, &out);
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.isHttp());
  EXPECT_EQ(out.Name, "");
  server.on("POST", "/p", FakeServer::reply(500, huge));
  err = link.call<stv::NoBody, Answer>(ctx, "POST", "/p", nullptr, &out);
  EXPECT_EQ(err.message(), "The Stavenor server answered with an error (500).");
}

TEST_F(CallTest, CancelledLongPollReturnsLongBeforeTheServerAnswers) {
  server.on("POST", "/api/agent/poll", [this](const httplib::Request&, httplib::Response& res) {
    server.stall(5s);
    res.set_content("{}", "application/json");
  });
  Context poll = ctx.child();
  std::atomic<stv::Clock::rep> cancelledAt{0};
  std::thread canceller([&] {
    server.waitForRequests(1, 5000);
    std::this_thread::sleep_for(50ms);
    cancelledAt = stv::Clock::now().time_since_epoch().count();
    poll.cancel();
  });
  auto err = link.call(poll, "POST", "/api/agent/poll");
  auto returnedAt = stv::Clock::now();
  canceller.join();
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.isHttp());
  // The server would hold it for 5 s.
  EXPECT_LT(returnedAt - stv::Clock::time_point(stv::Clock::duration(cancelledAt.load())), 2s);
}

TEST_F(CallTest, DeadlineAndUnreachableServerAreFailures) {
  std::atomic<bool> release{false};
  server.on("POST", "/slow", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 500 && !release; i++) std::this_thread::sleep_for(10ms);
    res.set_content("{}", "application/json");
  });
  auto t0 = stv::Clock::now();
  auto err = link.call(ctx.withTimeout(100ms), "POST", "/slow");
  auto took = stv::Clock::now() - t0;
  release = true;
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.isHttp());
  // The lower bound shows that the call waited for its deadline and did not fail early for some
  // other reason.
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s) << "the server would answer after 5 s";

  int port = 0;
  {
    // Borrows a port from a server that is gone at the end of the block, so the next call finds
    // nobody listening.
    FakeServer gone;
    port = gone.port();
  }
  address = "http://127.0.0.1:" + std::to_string(port);
  err = link.call(ctx, "GET", "/x");
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.isHttp());
}
