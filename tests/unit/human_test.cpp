/*
 * Checks how a byte count is turned into a short text, with cases on both sides of the steps
 * between units, where the figure or the unit could go wrong.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "agent/human.hpp"

TEST(Human, ByteCountsAsShortTexts) {
  struct Case {
    std::int64_t n;
    const char* text;
  };
  // The largest count is just under 8 times 1024 to the sixth power and rounds to 8.0.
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
