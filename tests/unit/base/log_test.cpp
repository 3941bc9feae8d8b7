#include "base/log.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "temp_dir.hpp"

using stv::test::TempDir;

namespace {

// "YYYY/MM/DD HH:MM:SS " with digits where the pattern has 9.
bool hasStamp(const std::string& line) {
  const std::string pattern = "9999/99/99 99:99:99 ";
  if (line.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); i++) {
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != pattern[i]) return false;
  }
  return true;
}

}  // namespace

TEST(Logger, LineFormatIsDateTimeMessage) {
  TempDir d;
  {
    stv::Logger log;
    ASSERT_FALSE(log.open(d / "agent.log", 5242880));
    log.logf("hello {}", 42);
    log.line("already ended\n");
  }
  std::string text = stv::test::readText(d / "agent.log");
  auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  std::string first = text.substr(0, newline + 1), second = text.substr(newline + 1);
  EXPECT_TRUE(hasStamp(first) && first.substr(20) == "hello 42\n") << text;
  EXPECT_TRUE(hasStamp(second) && second.substr(20) == "already ended\n") << text;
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
