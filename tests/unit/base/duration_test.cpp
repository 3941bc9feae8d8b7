// Durations written as text.
#include "base/duration.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace std::chrono_literals;
using stv::Clock;
using stv::parseDuration;

namespace {

struct Case {
  const char* text;
  std::optional<Clock::duration> want;
};

TEST(ParseDuration, ReadsUnitsFractionsAndSequences) {
  // Parts of a sequence add up: 2h45m30.5s is 7200 + 2700 + 30.5 seconds, which is 9930500ms. A
  // bare number is accepted only for zero.
  const Case cases[] = {
      {"90s", 90s},
      {"1.5m", 90s},
      {"1h30m", 5400s},
      {"250ms", 250ms},
      {"1500us", 1500us},
      {"1500\xC2\xB5s", 1500us},  // micro sign
      {"1500\xCE\xBCs", 1500us},  // Greek mu
      {"7ns", 7ns},
      {".5s", 500ms},
      {"2.s", 2s},
      {"1m0.25s", 60250ms},
      {"2h45m30.5s", 9930500ms},
      {"+3s", 3s},
      {"-3s", -3s},
      {"0", 0s},
      {"0s", 0s},
      {"007s", 7s},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDuration(c.text), c.want) << c.text;
}

TEST(ParseDuration, RefusesWhatIsNotADuration) {
  // A sign may stand only once, at the front, and units are lower case. 10000000h is 3.6e19ns,
  // more than a signed 64-bit count of nanoseconds can hold.
  for (const char* text : {"", "10", "1.5", "s", ".s", "5d", "5 s", "5S", "1h-5m", "--5s", "1e3s", "10s ", " 10s",
                           "10000000h", "1.2.3s"}) {
    EXPECT_EQ(parseDuration(text), std::nullopt) << text;
  }
}

}  // namespace
