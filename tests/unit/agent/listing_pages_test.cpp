// Pages of a folder read as a tree, against the scripted fake engine: the order and the count, the
// engine kept for the later pages and when it ends, and a listing started again from a cursor.
#include <dirent.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agent/agent.hpp"
#include "agent_fixture.hpp"
#include "child_processes.hpp"
#include "fake_engine.hpp"

using namespace std::chrono_literals;
using stv::backupEntry;
using stv::test::AgentTest;
using stv::test::FakeEngine;
using ::testing::ElementsAre;

namespace {

class ListingPages : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // Straight to the tree, and pages that wait for all their rows: the order does not hang on timing.
    options.timing.listingWholeWait = 0s;
    options.timing.listingPageWait = 10min;
    makeAgent();
    s.Provider = "Other";
    s.Bucket = "bkt";
    s.Prefix = "pc-7";
    giveCreds(s);
  }

  // The engine's recursive listing of files: names as paths below the folder, in this order.
  std::string treeOf(const std::vector<std::string>& paths, const std::string& file) {
    std::ofstream out(dir / file);
    out << "[\n";
    for (std::size_t i = 0; i < paths.size(); i++) {
      out << (i ? ",\n" : "") << nlohmann::json{{"Path", paths[i]}, {"Size", i + 1}, {"IsDir", false}}.dump();
    }
    out << "\n]\n";
    return dir / file;
  }

  // The tree from file for the recursive listing; the listing of one level never ends.
  void treeIs(const std::string& file) {
    fake.script("lsjson", "only --fast-list\ncat " + file + "\nexit 0\nall\nsleep 60000\n");
  }

  std::pair<stv::ListingPage, stv::Error> page(const std::string& prefix, std::size_t size,
                                               const std::string& after = "") {
    stv::ListingAsk ask;
    ask.prefix = prefix;
    ask.size = size;
    ask.after = after;
    auto [p, versioned, err] = agent->parts().runner().listBackup(bg, ask);
    return {std::move(p), err};
  }

  static std::vector<std::string> names(const std::vector<backupEntry>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Name);
    return out;
  }

  FakeEngine fake;
  stv::Storage s;
};

}  // namespace

TEST_F(ListingPages, ALongFolderComesInTheStoragesOrderPageAfterPageWithItsCountAtTheEnd) {
  treeIs(treeOf({"B.txt", "a/1", "a/2/3", "b", "c/x", "c/y", "d", "e"}, "tree.json"));
  auto [p1, e1] = page("data/u/", 3);
  ASSERT_FALSE(e1) << e1.message();
  EXPECT_THAT(names(p1.rows), ElementsAre("B.txt", "a", "b"));
  EXPECT_FALSE(p1.byName);
  EXPECT_EQ(p1.next, "s3");
  EXPECT_FALSE(p1.total);
  auto [p2, e2] = page("data/u/", 3, p1.next);
  ASSERT_FALSE(e2) << e2.message();
  EXPECT_THAT(names(p2.rows), ElementsAre("c", "d", "e"));
  EXPECT_FALSE(p2.byName);
  EXPECT_EQ(p2.next, "");
  EXPECT_EQ(p2.total, 6);
  EXPECT_EQ(p2.rows[0].Key, "data/u/c/");
  EXPECT_TRUE(p2.rows[0].Dir);
  // One run of the tree served both pages.
  auto runs = fake.runsOf("lsjson");
  EXPECT_EQ(std::count_if(runs.begin(), runs.end(),
                          [](const auto& argv) { return std::find(argv.begin(), argv.end(), "-R") != argv.end(); }),
            1);
  EXPECT_EQ(runs.back(), (std::vector<std::string>{"lsjson", "stv:bkt/pc-7/data/u", "-R", "--fast-list", "--files-only",
                                                   "--no-mimetype"}));
}

TEST_F(ListingPages, AFolderWholeByItsFirstPageIsSortedAsAlways) {
  treeIs(treeOf({"B.txt", "a/1", "Zeta/2", "c.txt"}, "tree.json"));
  auto [p, err] = page("data/u/", 5000);
  ASSERT_FALSE(err) << err.message();
  EXPECT_THAT(names(p.rows), ElementsAre("a", "Zeta", "B.txt", "c.txt"));
  EXPECT_TRUE(p.byName);
  EXPECT_EQ(p.next, "");
  EXPECT_EQ(p.total, 4);
}

TEST_F(ListingPages, TheEngineKeptForLaterPagesEndsWhenAnotherFolderIsOpenedOrTheAgentStops) {
  // Long enough that the engine waits, its output unread, once two pages' worth is held.
  std::vector<std::string> many;
  for (int i = 0; i < 60000; i++) many.push_back(fmt::format("file-{:06}-with-a-long-name-for-a-full-pipe.txt", i));
  treeIs(treeOf(many, "big.json"));
  fake.script("lsf", "exit 0\n");
  ASSERT_EQ(stv::test::runningChildren(), 0);
  auto [p1, e1] = page("data/big/", 1000);
  ASSERT_FALSE(e1) << e1.message();
  EXPECT_EQ(p1.next, "s1000");
  EXPECT_EQ(stv::test::runningChildren(), 1) << "the engine waits for the next page";

  // Another folder: its first page ends the kept engine before its own starts.
  fake.script("lsjson", "out []\n");
  auto [other, e2] = page("data/small/", 1000);
  ASSERT_FALSE(e2) << e2.message();
  EXPECT_EQ(stv::test::runningChildren(), 0);

  // The kept listing is gone; its cursor starts the tree again and passes over the rows given.
  treeIs(treeOf(many, "big.json"));
  auto [p2, e3] = page("data/big/", 1000, p1.next);
  ASSERT_FALSE(e3) << e3.message();
  ASSERT_EQ(p2.rows.size(), 1000u);
  EXPECT_EQ(p2.rows.front().Name, many[1000]);
  EXPECT_EQ(p2.rows.back().Name, many[1999]);
  EXPECT_EQ(p2.next, "s2000");
  EXPECT_EQ(stv::test::runningChildren(), 1);

  agent.reset();
  EXPECT_EQ(stv::test::runningChildren(), 0);
}

TEST_F(ListingPages, AListingNobodyAsksForEnds) {
  options.timing.listingIdle = 200ms;
  makeAgent();
  giveCreds(s);
  std::vector<std::string> many;
  for (int i = 0; i < 60000; i++) many.push_back(fmt::format("file-{:06}-with-a-long-name-for-a-full-pipe.txt", i));
  treeIs(treeOf(many, "big.json"));
  auto [p1, e1] = page("data/big/", 1000);
  ASSERT_FALSE(e1) << e1.message();
  ASSERT_EQ(p1.next, "s1000");
  for (int i = 0; i < 2000 && stv::test::runningChildren() > 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stv::test::runningChildren(), 0);
  // Asked later, the page comes all the same.
  auto [p2, e2] = page("data/big/", 1000, p1.next);
  ASSERT_FALSE(e2) << e2.message();
  EXPECT_EQ(p2.rows.front().Name, many[1000]);
}

TEST_F(ListingPages, ACursorThatIsNotOneIsRefused) {
  for (const char* after : {"x", "n", "s-5", "s1 "}) {
    auto [p, err] = page("data/u/", 10, after);
    EXPECT_EQ(err.message(), "That part of the folder is not valid. Open the folder again.") << after;
  }
  EXPECT_FALSE(fake.ran());
}
