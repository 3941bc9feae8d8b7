// An error keeps what happened underneath its sentence: the chain itself, and the paths where a
// lower error (curl's reason, the engine's end, a server's answer) is made into a user sentence.
#include "base/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "agent/engine/engine_runner.hpp"
#include "base/files.hpp"
#include "fake_engine.hpp"
#include "link_fixture.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
using stv::Error;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ErrorChain, SentenceCauseAndDetail) {
  struct Case {
    const char* name;
    Error err;
    bool failed;
    std::string message;
    std::string cause;  // the message of cause()
    std::string detail;
  };
  const Error lower = Error::fail("request failed: no route").because("curl error 7");
  const std::vector<Case> cases = {
      {"success stays success", Error{}.because(Error::fail("x")).because("y"), false, "", "", ""},
      {"no cause", Error::fail("Sentence."), true, "Sentence.", "", "Sentence."},
      {"a success adds nothing", Error::fail("a").because(Error{}), true, "a", "", "a"},
      {"an empty text adds nothing", Error::fail("a").because(""), true, "a", "", "a"},
      {"a chain below", Error::fail("Could not reach Stavenor.").because(lower), true, "Could not reach Stavenor.",
       "request failed: no route", "Could not reach Stavenor: request failed: no route: curl error 7"},
      {"causes added later go to the end", Error::fail("a").because("b").because(Error::fail("c").because("d")), true,
       "a", "b", "a: b: c: d"},
      {"a part said twice is said once", Error::fail("gone").because("gone").because("why"), true, "gone", "gone",
       "gone: why"},
      {"empty parts are left out", Error::fail("a").because(Error::fail("").because("c")), true, "a", "", "a: c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(c.err), c.failed);
    EXPECT_EQ(c.err.message(), c.message);
    EXPECT_EQ(c.err.cause().message(), c.cause);
    EXPECT_EQ(c.err.detail(), c.detail);
  }
}

// A refusal with a cause is the same refusal: the window and the poll pace read these.
TEST(ErrorChain, ACauseChangesNothingElse) {
  const Error refusal = Error::http(503, "Busy.", 30s).because("the server answered 503");
  EXPECT_TRUE(refusal.isHttp());
  EXPECT_EQ(refusal.status(), 503);
  EXPECT_EQ(refusal.retryAfter(), std::optional<std::chrono::seconds>(30s));
  EXPECT_EQ(refusal.message(), "Busy.");
  EXPECT_FALSE(refusal.cause().isHttp());
}

// Copies share the chain, and a cause added to one never shows in another.
TEST(ErrorChain, CopiesShareTheChainAndNeverChangeIt) {
  const Error first = Error::fail("a").because("b");
  const Error copy = first;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the point
  EXPECT_EQ(&copy.cause(), &first.cause()) << "a copy should not copy the chain";
  const Error longer = first.because("c");
  Error moved = Error(copy).because("d");
  EXPECT_EQ(first.detail(), "a: b");
  EXPECT_EQ(copy.detail(), "a: b");
  EXPECT_EQ(longer.detail(), "a: b: c");
  EXPECT_EQ(moved.detail(), "a: b: d");
}

namespace {

class EnrolmentCause : public stv::test::LinkTest {
 protected:
  std::string logText() const { return stv::readFile(dir / "agent.log").value_or(""); }
};

}  // namespace

// The window gets the sentence as before; the log says why, and never what the answer held.
TEST_F(EnrolmentCause, TheLogSaysWhyAndTheWindowGetsTheSentence) {
  const std::string sentence = "Could not reach Stavenor. Check the internet connection and try again.";
  int closedPort = 0;
  {
    stv::test::FakeServer gone;
    closedPort = gone.port();
  }
  struct Case {
    const char* name;
    std::string address;        // empty: the fixture's server
    std::string answer;         // what the server answers with 200
    std::string cause;          // in the detail and the log
    std::string neverInTheLog;  // what the answer held
  };
  const std::vector<Case> cases = {
      {"closed port", "http://127.0.0.1:" + std::to_string(closedPort), "",
       std::string("curl error 7: ") + std::strerror(ECONNREFUSED), "code-4711"},
      {"answer cut in the secret", "", R"({"computer_id":"pc-1","secret":"SECRET-0123)", "the answer could not be read",
       "SECRET-0123"},
      {"junk after the secret", "", R"({"computer_id":"pc-1","secret":"SECRET-4567" x)", "the answer could not be read",
       "SECRET-4567"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("POST", "/api/agent/enroll", stv::test::FakeServer::reply(200, c.answer));
    address = c.address.empty() ? server.url() : c.address;
    Error err = link.enroll(bg, stv::EnrollReq{"code-4711", {}});
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.isHttp());
    EXPECT_EQ(err.message(), sentence);
    EXPECT_THAT(err.detail(), HasSubstr(c.cause));
    EXPECT_THAT(logText(), HasSubstr("enrolment failed: "));
    EXPECT_THAT(logText(), HasSubstr(c.cause));
    EXPECT_THAT(logText(), Not(HasSubstr(c.neverInTheLog)));
    EXPECT_FALSE(link.enrolled());
  }
}

namespace {

class ListingCause : public ::testing::Test {
 protected:
  void SetUp() override {
    s.Provider = "Other";
    s.Endpoint = "https://s3.vendor.example";
    s.Bucket = "bucket-of-pc";
    s.Prefix = "pc-7";
    s.AccessKey = "AK-listing";
    s.SecretKey = "SK-listing";
  }
  stv::test::TempDir dir;
  stv::test::FakeEngine fake;
  stv::Logger log;
  stv::Timing timing;
  stv::Storage s;
};

}  // namespace

// A failed listing is the sentence for the window; how the engine ended and its last words, cleaned
// as the page's texts are, are its cause.
TEST_F(ListingCause, TheEnginesEndAndCleanedLastLineAreTheCause) {
  const std::string unreachable = "The backup could not be read. Check the internet connection and try again.";
  struct Case {
    const char* name;
    std::string engine;  // empty: the fake engine
    std::string script;
    std::string message;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"exit with the storage named", "",
       "err first line\nerr ERROR : bucket-of-pc/pc-7/data/: AccessDenied at https://s3.vendor.example  \nexit 3",
       unreachable,
       unreachable.substr(0, unreachable.size() - 1) +
           ": the engine exited with status 3: ERROR : Stavenor storage/pc-7/data/: AccessDenied at Stavenor storage"},
      {"signal", "", "err dying\nsignal 9", unreachable,
       unreachable.substr(0, unreachable.size() - 1) + ": the engine ended by signal 9: dying"},
      {"engine that cannot start", (dir / "no-such-engine"), "", unreachable,
       unreachable.substr(0, unreachable.size() - 1) + ": start " + (dir / "no-such-engine") + ": " +
           std::strerror(ENOENT)},
      {"answer that is not a listing", "", "out not json\nexit 0", "The backup could not be read.",
       "The backup could not be read: the engine's answer is not a listing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script(c.script);
    stv::EngineRunner runner(dir.path(), c.engine.empty() ? std::string(STV_FAKE_ENGINE) : c.engine,
                             "http://127.0.0.1:1", log, timing);
    runner.hideStorage(&s);
    auto [rows, err] = runner.list(stv::Context::background(), s, "data/", 0);
    ASSERT_TRUE(err);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(err.detail(), c.detail);
  }
}
