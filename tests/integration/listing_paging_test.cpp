// Pages of a folder too long for one, with the real engine (Debian's rclone) against a real S3 server
// (s3rver): every row once, in the order the answer names, with the right count, whether the folder
// was read whole or as a tree, and a listing started again from its cursor.
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "agent/agent.hpp"
#include "agent/engine/engine.hpp"
#include "child_processes.hpp"
#include "s3_server.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
using stv::Context;
using stv::test::S3Server;
using stv::test::TempDir;

namespace {

constexpr int kFiles = 6000;

class PagedListing : public ::testing::Test {
 protected:
  void SetUp() override {
    // rclone's S3 backend fails on every command when this is set.
    ::unsetenv("AWS_CA_BUNDLE");
    ::setenv("STV_ENGINE", "rclone", 1);
    s = s3.storage("pc-1");
    // 6,000 files and 3 folders in one folder, every seventh file's name in capitals, so that the
    // order by name ignoring case and the storage's byte order differ. s3rver keeps each object as
    // a file of its own (with its checksum beside it), so they are written there directly: uploading
    // them one by one would take minutes.
    const std::string folder = s3.storageDir() + "/" + s3.bucket() + "/pc-1/data/big";
    for (int i = 0; i < kFiles; i++) names.push_back(fmt::format("{}-{:04}.txt", i % 7 ? "file" : "FILE", i));
    for (int i = 0; i < 3; i++) folders.push_back(fmt::format("sub-{}", i));
    for (const auto& n : names) putObject(folder + "/" + n);
    for (const auto& f : folders) putObject(folder + "/" + f + "/inside.txt");
  }
  void TearDown() override { ::unsetenv("STV_ENGINE"); }

  static void putObject(const std::string& path) {
    stv::test::writeText(path + "._S3rver_object", "x");
    stv::test::writeText(path + "._S3rver_object.md5", "9dd4e461268c8034f5c8564e155c67a6");
  }

  void makeAgent(stv::Timing timing) {
    agent.reset();
    stv::AgentOptions options{stv::readSettings(), timing, {}};  // STV_ENGINE names the engine
    options.settings.dataDir = data.path();
    options.settings.server = "http://127.0.0.1:1";
    auto [a, err] = stv::New(options);
    ASSERT_FALSE(err) << err.message();
    agent = std::move(a);
    stv::PollResp answer;  // the credentials as a poll answer brings them
    answer.Storage = s;
    ASSERT_TRUE(agent->parts().link().applyAnswer(answer, agent->parts().link().identity()));
  }

  std::pair<stv::ListingPage, stv::Error> page(const std::string& prefix, std::size_t size, const std::string& after) {
    stv::ListingAsk ask;
    ask.prefix = prefix;
    ask.size = size;
    ask.after = after;
    auto [p, versioned, err] = agent->parts().runner().listBackup(Context::background(), ask);
    return {std::move(p), err};
  }

  // The keys of the folder as its pages give them, and the last page; stopAfter pages, then another
  // folder is opened before the rest is asked.
  struct Paged {
    std::vector<std::string> keys;
    stv::ListingPage last;
    std::size_t pages = 0;
  };
  Paged allPages(std::size_t size, bool byName, std::size_t openAnotherAfter = 0) {
    Paged out;
    std::string after;
    for (;;) {
      auto [p, err] = page("data/big/", size, after);
      EXPECT_FALSE(err) << err.message();
      if (err) return out;
      EXPECT_LE(p.rows.size(), size);
      EXPECT_EQ(p.byName, byName) << "page " << out.pages;
      for (const auto& r : p.rows) out.keys.push_back(r.Key);
      out.pages++;
      after = p.next;
      p.rows.clear();
      out.last = p;
      if (after.empty()) return out;
      if (out.pages == openAnotherAfter) {
        EXPECT_EQ(stv::test::runningChildren("rclone"), byName ? 0 : 1) << "a tree waits for its next page";
        auto [other, otherErr] = page("data/big/sub-0/", 100, "");
        EXPECT_FALSE(otherErr) << otherErr.message();
        EXPECT_EQ(stv::test::runningChildren("rclone"), 0) << "opening another folder ends it";
      }
    }
  }

  std::vector<std::string> expected(bool byName) const {
    std::vector<std::pair<bool, std::string>> rows;
    for (const auto& f : folders) rows.emplace_back(true, f);
    for (const auto& n : names) rows.emplace_back(false, n);
    auto lowered = [](std::string t) {
      std::transform(t.begin(), t.end(), t.begin(), ::tolower);
      return t;
    };
    if (byName) {
      std::sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
        return a.first != b.first ? a.first : lowered(a.second) < lowered(b.second);
      });
    } else {
      // The storage's byte order of keys; a folder stands where its first key does.
      std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return (a.first ? a.second + "/" : a.second) < (b.first ? b.second + "/" : b.second);
      });
    }
    std::vector<std::string> keys;
    for (const auto& [dir, name] : rows) keys.push_back("data/big/" + name + (dir ? "/" : ""));
    return keys;
  }

  S3Server s3;
  TempDir data;
  std::unique_ptr<stv::Agent> agent;
  stv::Storage s;
  std::vector<std::string> names, folders;
};

void expectEveryRowOnce(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "no row twice";
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); i++) ASSERT_EQ(got[i], want[i]) << "row " << i;
}

}  // namespace

TEST_F(PagedListing, AFolderReadAsATreeComesInTheStoragesOrderAcrossPages) {
  stv::Timing timing;
  timing.listingWholeWait = 0s;  // straight to the tree, whatever this machine's speed
  makeAgent(timing);
  // Pages as they come (a page gives what it has after its wait), another folder opened after the
  // second: the cursor starts the tree again past the rows given.
  auto all = allPages(1000, false, 2);
  expectEveryRowOnce(all.keys, expected(false));
  EXPECT_GE(all.pages, 7u);
  EXPECT_EQ(all.last.total, kFiles + 3);
  EXPECT_EQ(stv::test::runningChildren("rclone"), 0) << "the listing ends with its last page";
}

TEST_F(PagedListing, AFolderReadWholeComesSortedAcrossPages) {
  stv::Timing timing;
  timing.listingWholeWait = 10min;  // whole, whatever this machine's speed
  makeAgent(timing);
  auto all = allPages(1000, true, 3);
  expectEveryRowOnce(all.keys, expected(true));
  EXPECT_EQ(all.pages, 7u);
  EXPECT_EQ(all.last.total, kFiles + 3);
}
