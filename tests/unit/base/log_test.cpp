#include "base/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

using stv::test::TempDir;

namespace {

// "YYYY/MM/DD HH:MM:SS " with digits where the pattern has 9.
bool hasStamp(const std::string& line) {
  const std::string pattern = "9999/99/99 99:99:99 ";
  if (line.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); i++) {
    // The cast is needed because isdigit is undefined for negative values, which a plain char can
    // hold.
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != pattern[i]) return false;
  }
  return true;
}

}  // namespace

TEST(Logger, LineFormatIsDateTimeMessage) {
  TempDir d;
  {
    // The inner scope destroys the logger before the file is read.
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

TEST(Logger, MovedAsideAtOpenOnlyAboveTheLimit) {
  const long long limit = 5242880;
  for (long long size : {limit, limit + 1}) {
    SCOPED_TRACE(size);
    TempDir d;
    const std::string big(static_cast<size_t>(size), 'x');
    stv::test::writeText(d / "agent.log", big);
    stv::test::writeText(d / "agent.log.1", "from the time before\n");
    stv::Logger log;
    ASSERT_FALSE(log.open(d / "agent.log", limit));
    if (size == limit) {
      EXPECT_EQ(std::filesystem::file_size(d / "agent.log"), static_cast<uintmax_t>(limit));
      EXPECT_EQ(stv::test::readText(d / "agent.log.1"), "from the time before\n");
      // The line goes after what was there, which takes the file past the limit: then it moves.
      log.line("next");
      std::string previous = stv::test::readText(d / "agent.log.1");
      ASSERT_EQ(previous.size(), big.size() + 25);
      EXPECT_EQ(previous.substr(0, big.size()), big);
      EXPECT_TRUE(hasStamp(previous.substr(big.size())) && previous.substr(big.size() + 20) == "next\n");
      EXPECT_EQ(stv::test::readText(d / "agent.log"), "");
    } else {
      EXPECT_EQ(stv::test::readText(d / "agent.log.1"), big);
      EXPECT_EQ(stv::test::readText(d / "agent.log"), "");
      log.line("next");
      std::string text = stv::test::readText(d / "agent.log");
      EXPECT_TRUE(hasStamp(text) && text.substr(20) == "next\n") << text;
      EXPECT_EQ(stv::test::readText(d / "agent.log.1"), big);
    }
    EXPECT_EQ(stv::test::modeOf(d / "agent.log"), 0600);
  }
}

namespace {

// Every line of a file, which must all be whole: a stamp, then a message of lineText's length.
std::vector<std::string> messagesOf(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    EXPECT_TRUE(hasStamp(line) && end != std::string::npos) << "torn line: " << line;
    out.push_back(line.size() > 20 ? line.substr(20) : line);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// All the same length, so that the lines in each file can be counted from the limit.
std::string lineText(int phase, int thread, int i) {
  std::string s = fmt::format("phase {} thread {} line {:04} ", phase, thread, i);
  s.resize(60, '.');
  return s + "\n";
}

void logFromThreads(const stv::Logger& log, int phase, int threads, int each) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&log, phase, t, each] {
      for (int i = 0; i < each; i++) log.line(lineText(phase, t, i));
    });
  }
  for (auto& th : pool) th.join();
}

}  // namespace

TEST(Logger, MovedAsideWhileLoggingFromThreads) {
  constexpr long long kLine = 20 + 61;
  // The 1000th line of a file takes it past the limit.
  constexpr long long kLimit = 1000 * kLine - 1;
  constexpr int kThreads = 8;
  TempDir d;
  stv::Logger log;
  ASSERT_FALSE(log.open(d / "agent.log", kLimit));
  auto onDisk = [&] {
    return std::filesystem::file_size(d / "agent.log") + std::filesystem::file_size(d / "agent.log.1");
  };

  // 1520 lines: moved aside once, at the 1000th.
  logFromThreads(log, 1, kThreads, 190);
  std::vector<std::string> previous = messagesOf(stv::test::readText(d / "agent.log.1"));
  std::vector<std::string> current = messagesOf(stv::test::readText(d / "agent.log"));
  EXPECT_EQ(previous.size(), 1000u);
  EXPECT_EQ(current.size(), 520u);
  std::multiset<std::string> seen(previous.begin(), previous.end());
  seen.insert(current.begin(), current.end());
  std::multiset<std::string> expected;
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < 190; i++) expected.insert(lineText(1, t, i));
  }
  EXPECT_TRUE(seen == expected) << "lines lost or written twice";
  EXPECT_LE(onDisk(), static_cast<uintmax_t>(2 * kLimit + kLine));
  EXPECT_EQ(stv::test::modeOf(d / "agent.log.1"), 0600);
  EXPECT_EQ(stv::test::modeOf(d / "agent.log"), 0600);

  // 1000 more: the current file fills at its 480th and replaces the first one moved aside.
  logFromThreads(log, 2, kThreads, 125);
  std::vector<std::string> previous2 = messagesOf(stv::test::readText(d / "agent.log.1"));
  std::vector<std::string> current2 = messagesOf(stv::test::readText(d / "agent.log"));
  EXPECT_EQ(previous2.size(), 1000u);
  EXPECT_EQ(current2.size(), 520u);
  seen = std::multiset<std::string>(previous2.begin(), previous2.end());
  seen.insert(current2.begin(), current2.end());
  expected = std::multiset<std::string>(current.begin(), current.end());
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < 125; i++) expected.insert(lineText(2, t, i));
  }
  EXPECT_TRUE(seen == expected) << "lines lost or written twice";
  EXPECT_TRUE(std::equal(current.begin(), current.end(), previous2.begin()))
      << "the second move replaces the first file moved aside";
  EXPECT_LE(onDisk(), static_cast<uintmax_t>(2 * kLimit + kLine));
}

TEST(Logger, LinesStayInTheFileWhenItCannotBeMoved) {
  TempDir d;
  // A folder that is not empty cannot be replaced by a file.
  stv::test::writeText(d / "agent.log.1/in the way", "");
  stv::Logger log;
  ASSERT_FALSE(log.open(d / "agent.log", 100));
  for (int i = 0; i < 5; i++) log.line(lineText(1, 0, i));
  std::vector<std::string> kept = messagesOf(stv::test::readText(d / "agent.log"));
  ASSERT_EQ(kept.size(), 5u);
  for (int i = 0; i < 5; i++) EXPECT_EQ(kept[static_cast<size_t>(i)], lineText(1, 0, i));

  // Tried again with the next line once the way is clear.
  std::filesystem::remove_all(d / "agent.log.1");
  log.line(lineText(1, 0, 5));
  EXPECT_EQ(messagesOf(stv::test::readText(d / "agent.log.1")).size(), 6u);
  EXPECT_EQ(stv::test::readText(d / "agent.log"), "");
}

TEST(Logger, OpenFailureIsReported) {
  stv::Logger log;
  EXPECT_TRUE(log.open("/nonexistent-dir/agent.log", 5242880));
}
