#include "agent/server/poll_pace.hpp"

#include <gtest/gtest.h>

#include "agent/server/retry_after.hpp"
#include "agent/transfer/clock_refusal.hpp"

using namespace std::chrono_literals;
using stv::PollPace;
using stv::Timing;

TEST(RetryAfter, SecondsOrAnHttpDateAgainstNow) {
  const std::time_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const struct {
    const char* value;
    std::optional<std::chrono::seconds> wait;
  } cases[] = {
      {"120", 120s},
      {"0", 0s},
      {"Sun, 06 Nov 1994 08:51:37 GMT", 120s},
      {"Sun, 06 Nov 1994 08:40:00 GMT", 0s},  // already past
      {"999999999", 999999999s},
      {"1000000000", std::nullopt},  // no wait a server means
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {" 120", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},  // the obsolete forms are not taken
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 36 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stv::parseRetryAfter(c.value, now), c.wait) << c.value;
}

TEST(ClockRefusal, SaysHowFarOffTheClockIsWhenTheServerToldIt) {
  const std::string fix = " Set the correct date and time on this Mac; Stavenor then goes on by itself.";
  const struct {
    std::optional<std::int64_t> ahead;
    std::string says;
  } cases[] = {
      {std::nullopt, "its clock is wrong."},
      {30, "its clock is wrong."},
      {2 * 86400 + 3000, "its clock is 2 days ahead."},
      {-86400, "its clock is 1 day behind."},
      {-5 * 3600 - 100, "its clock is 5 hours behind."},
      {20 * 60, "its clock is 20 minutes ahead."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stv::clockRefusal(c.ahead), "The cloud storage refuses this computer because " + c.says + fix);
  }
}

TEST(PollPace, ARetryAfterIsKeptBetweenTheFloorAndItsBound) {
  Timing t;
  PollPace pace(t, [] { return 1.0; });
  EXPECT_EQ(pace.afterFailure(0s), t.pollFloor);
  EXPECT_EQ(pace.afterFailure(90s), 90s);
  EXPECT_EQ(pace.afterFailure(24h), t.retryAfterMax);
  // It leaves the back-off where it was: the next plain failure waits the first step.
  EXPECT_EQ(pace.afterFailure(std::nullopt), t.backoffFirst);
}

TEST(PollPace, AnswersKeepTheFloorAndResetTheBackOff) {
  Timing t;
  PollPace pace(t, [] { return 1.0; });
  EXPECT_EQ(pace.afterFailure(std::nullopt), 5s);
  EXPECT_EQ(pace.afterFailure(std::nullopt), 10s);
  // A held poll that came back with settings at once is no reason to back off.
  EXPECT_EQ(pace.afterAnswer(200ms, true, true), t.pollFloor);
  EXPECT_EQ(pace.afterFailure(std::nullopt), 5s);
  EXPECT_EQ(pace.afterAnswer(25s, true, false), 0s);
  // The service's first poll: within the splay.
  EXPECT_EQ(pace.atStart(), t.startSplay);
  EXPECT_EQ(PollPace(t, [] { return 0.0; }).atStart(), 0s);
}
