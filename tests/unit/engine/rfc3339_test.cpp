// Reading the engine's modification times.
#include <gtest/gtest.h>

#include <optional>

#include "agent/engine/listing.hpp"

TEST(Rfc3339, Moments) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // Five texts name the same second. For example 23:16:40 at -06:30 is 6 h 30 min later in UTC, so
  // 05:46:40 on the next day, and a fraction is cut off, not rounded. A missing offset, one
  // without its colon, an impossible date and trailing text give no value.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2025-12-06T05:46:40Z", 1765000000},
      {"2025-12-06T05:46:40.999999999Z", 1765000000},
      {"2025-12-06T06:46:40+01:00", 1765000000},
      {"2025-12-05T23:16:40-06:30", 1765000000},
      {"2024-02-29T12:00:00Z", 1709208000},
      {"1969-12-31T23:59:59Z", -1},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"2025-12-06 05:46:40Z", std::nullopt},
      {"2025-12-06T05:46:40", std::nullopt},
      {"2025-12-06T05:46:40.Z", std::nullopt},
      {"2025-12-06T24:00:00Z", std::nullopt},
      {"2025-13-06T05:46:40Z", std::nullopt},
      {"2025-12-06T05:46:40+0100", std::nullopt},
      {"2025-12-06T05:46:40Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stv::rfc3339Seconds(c.text), c.seconds) << c.text;
}
