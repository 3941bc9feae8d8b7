#include "agent/core/human.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

TEST(Human, ByteCountsAsShortTexts) {
  struct Case {
    std::int64_t n;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {12, "12 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // the unit follows the whole quotient, not the rounded figure
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {5LL * 1099511627776, "5.0 TB"},
      {std::numeric_limits<std::int64_t>::max(), "8.0 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(stv::human(c.n), c.text) << c.n;
}

TEST(Human, OverlongLinesAreCutAtACharacterBoundary) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {std::string(2000, 'a'), std::string(2000, 'a')},
      {std::string(2001, 'a'), std::string(2000, 'a') + "\xE2\x80\xA6"},
      {std::string(4 << 20, 'a'), std::string(2000, 'a') + "\xE2\x80\xA6"},
      // The 2,000th byte would be the first half of é: the cut comes before it.
      {std::string(1999, 'a') + e + "b", std::string(1999, 'a') + "\xE2\x80\xA6"},
      {std::string(1998, 'a') + e + "b", std::string(1998, 'a') + e + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(stv::shortened(c.text), c.want) << c.text.size();
}
