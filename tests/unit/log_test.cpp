/*
 * Checks the log file left on disk after real writes: the time stamp before each message, the 0600
 * mode, the size limit applied when the file is opened, and a failed open reported through the
 * return value.
 */
#include <gtest/gtest.h>

#include <regex>

#include "base/log.hpp"
#include "temp_dir.hpp"

using stv::test::TempDir;

TEST(Logger, LineFormatIsDateTimeMessage) {
  TempDir d;
  {
    stv::Logger log;
    ASSERT_FALSE(log.open(d / "agent.log", 5242880));
    log.logf("hello {}", 42);
    // Text that already ends in a newline must not get a second one; the pattern allows exactly
    // one.
    log.line("already ended\n");
  }
  std::string text = stv::test::readText(d / "agent.log");
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello 42\n)"
                                                R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d already ended\n)")))
      << text;
  EXPECT_EQ(stv::test::modeOf(d / "agent.log"), 0600);
}

TEST(Logger, CutOnlyAboveTheLimit) {
  for (long long size : {5242880LL, 5242881LL}) {
    TempDir d;
    stv::test::writeText(d / "agent.log", std::string(static_cast<size_t>(size), 'x'));
    stv::Logger log;
    ASSERT_FALSE(log.open(d / "agent.log", 5242880));
    log.line("next");
    auto len = stv::test::readText(d / "agent.log").size();
    // At exactly 5242880 bytes the old text stays and the new line follows it; with one byte more,
    // only the new line is left.
    if (size == 5242880) {
      EXPECT_GT(len, 5242880u);
    } else {
      EXPECT_LT(len, 100u);
    }
  }
}

TEST(Logger, OpenFailureIsReported) {
  stv::Logger log;
  EXPECT_TRUE(log.open("/nonexistent-dir/agent.log", 5242880));
}
