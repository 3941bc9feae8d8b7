/*
 * Pins how much life storage credentials must have left before they may be used. Writing needs
 * more than 3600 seconds and credentials that are not read-only, while reading needs more than
 * 1800 and accepts both kinds. Both checks take the current time as an argument, so the test
 * passes a fixed now and does not depend on the clock.
 */
#include "agent/server/creds.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

using stv::Storage;

TEST(CredentialFreshness, ThresholdsForWritingAndReading) {
  const std::int64_t now = 1765000000;
  struct Case {
    const char* name;
    bool held;
    std::int64_t expiresIn;  // seconds from now; ignored for "never"
    bool never;
    bool readOnly;
    bool fresh, usable;
  };
  const Case cases[] = {
      {"none held", false, 0, false, false, false, false},
      {"no end", true, 0, true, false, true, true},
      {"read-only, no end", true, 0, true, true, false, true},
      {"two hours", true, 7200, false, false, true, true},
      {"one hour and a second", true, 3601, false, false, true, true},
      {"exactly one hour", true, 3600, false, false, false, true},
      {"2,000 seconds", true, 2000, false, false, false, true},
      {"half an hour and a second", true, 1801, false, false, false, true},
      {"exactly half an hour", true, 1800, false, false, false, false},
      {"expired", true, -10, false, false, false, false},
      {"read-only, two hours", true, 7200, false, true, false, true},
  };
  for (const auto& c : cases) {
    Storage s;
    // Zero means the credentials do not expire, so it must not be compared with now as a time.
    s.ExpiresAt = c.never ? 0 : now + c.expiresIn;
    s.ReadOnly = c.readOnly;
    const Storage* p = c.held ? &s : nullptr;
    EXPECT_EQ(stv::freshForWriting(p, now), c.fresh) << c.name;
    EXPECT_EQ(stv::usableForReading(p, now), c.usable) << c.name;
  }
  // Hostile expiries at the ends of the range: no overflow, long past or far ahead.
  for (auto [expiresAt, good] : {std::pair{INT64_MIN, false}, {INT64_MIN + 1, false}, {INT64_MAX, true}}) {
    Storage s;
    // INT64_MIN - now does not fit in 64 bits, and signed overflow is undefined.
    s.ExpiresAt = expiresAt;
    EXPECT_EQ(stv::freshForWriting(&s, now), good) << expiresAt;
    EXPECT_EQ(stv::usableForReading(&s, now), good) << expiresAt;
  }
}
