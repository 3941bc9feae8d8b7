// The parts of a paged listing that need no engine: the hand-over of rows from a listing still being
// read, one level of a recursive listing, and the cursor the window hands back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <thread>

#include "agent/engine/listing.hpp"
#include "manual_time.hpp"

using namespace std::chrono_literals;
using stv::backupEntry;
using stv::Clock;
using stv::Context;
using stv::RowFeed;
using ::testing::ElementsAre;

namespace {

// Rows enter a RowFeed through put, closed off by end, and leave it in pages through take. The
// tests play both sides, on one thread where nothing should block and on two where one side has to
// wait. Time stands still unless a test moves it, so a page on a second thread must already be
// waiting, which settle checks, before the clock is advanced. The later tests need no feed: they
// run readLevelOfTree over JSON text with a callback that collects rows, and send cursors through
// formatCursor and back through parseCursor.
backupEntry row(const std::string& name) {
  backupEntry e;
  e.Name = name;
  e.Key = "data/" + name;
  return e;
}

std::vector<std::string> names(const std::vector<backupEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Name);
  return out;
}

// A page's wait runs on a clock the test moves.
struct PagedFeed : ::testing::Test {
  std::shared_ptr<stv::test::ManualTime> time = std::make_shared<stv::test::ManualTime>();
  // Built from time, so it has to stay declared after it. Its 90 s run on the same hand-moved
  // clock.
  Context ctx = Context::background(time).withTimeout(90s);
  // Room for six rows against pages of five: the sixth row is what tells a page that more follow.
  RowFeed feed{6};
  Clock::time_point answerBy() const { return time->now() + 1800ms; }
};

}  // namespace

TEST_F(PagedFeed, APageWaitsForMoreThanItsRowsOrTheEndAndTellsWhatIsLeft) {
  struct Case {
    const char* name;
    int rows;
    bool ended;
    std::vector<std::size_t> taken;  // page after page of 5
    std::vector<bool> more;
    std::vector<int> left;  // -1: not known yet
  };
  // Six rows still being read fill a page, but how many are left is unknown. Once ended, the same
  // six give 5 with one left, then 1 with none.
  const Case cases[] = {
      {"fewer, ended", 3, true, {3}, {false}, {0}},
      {"exactly a page, ended", 5, true, {5}, {false}, {0}},
      {"a page and one, still read", 6, false, {5}, {true}, {-1}},
      {"a page and one, ended", 6, true, {5, 1}, {true, false}, {1, 0}},
      {"empty, ended", 0, true, {0}, {false}, {0}},
  };
  for (const auto& c : cases) {
    RowFeed f(6);
    for (int i = 0; i < c.rows; i++) ASSERT_TRUE(f.put(row("r" + std::to_string(i))));
    if (c.ended) f.end({});
    std::size_t given = 0;
    for (std::size_t page = 0; page < c.taken.size(); page++) {
      auto t = f.take(ctx, 5, answerBy());
      EXPECT_FALSE(t.stopped || t.err) << c.name;
      ASSERT_EQ(t.rows.size(), c.taken[page]) << c.name << " page " << page;
      // The count runs on across pages, so a row repeated or skipped at a page break shows.
      for (const auto& r : t.rows) EXPECT_EQ(r.Name, "r" + std::to_string(given++)) << c.name;
      EXPECT_EQ(t.more, c.more[page]) << c.name << " page " << page;
      EXPECT_EQ(t.left ? static_cast<int>(*t.left) : -1, c.left[page]) << c.name << " page " << page;
    }
  }
}

TEST_F(PagedFeed, ASlowListingGivesTheRowsItHasOnceThePageHasWaitedItsTime) {
  ASSERT_TRUE(feed.put(row("a")));
  ASSERT_TRUE(feed.put(row("b")));
  RowFeed::Taken t;
  std::thread page([&] { t = feed.take(ctx, 5, answerBy()); });
  ASSERT_TRUE(time->settle(1));  // the page waits for more
  // The clock now stands at 1 s, short of the 1.8 s the page may wait, so the next row still joins
  // it.
  ASSERT_TRUE(time->step(1s, 1));
  ASSERT_TRUE(feed.put(row("c")));
  // At 2 s the wait is over. Three rows are less than a page, but the listing has not ended, so
  // more is true and left stays unset.
  time->advance(1s);
  page.join();
  EXPECT_THAT(names(t.rows), ElementsAre("a", "b", "c"));
  EXPECT_TRUE(t.more);
  EXPECT_FALSE(t.left);
}

TEST_F(PagedFeed, NoRowInThePagesTimeIsAnEmptyPageThatMayHaveMore) {
  RowFeed::Taken t;
  std::thread page([&] { t = feed.take(ctx, 5, answerBy()); });
  ASSERT_TRUE(time->settle(1));
  // Past the page's wait it still waits for a first row, until the page's time limit.
  ASSERT_TRUE(time->step(1min, 1));
  // 60 s + 31 s = 91 s, past the context's 90 s. Running out of time here is not an error.
  time->advance(31s);
  page.join();
  EXPECT_TRUE(t.rows.empty());
  EXPECT_TRUE(t.more);
  EXPECT_FALSE(t.stopped || t.err);
}

TEST_F(PagedFeed, ClosingReleasesAReaderWaitingForRoomAndAPageWaitingForRows) {
  for (int i = 0; i < 6; i++) ASSERT_TRUE(feed.put(row("r" + std::to_string(i))));
  // Starts as true, so the false expected below has to come from put.
  bool put = true;
  std::thread reader([&] { put = feed.put(row("r6")); });  // no room: waits
  // The reader may reach put before or after this call; the row must be refused either way.
  feed.close();
  reader.join();
  EXPECT_FALSE(put);
  // Six rows had gone in, yet a closed feed hands out none of them.
  auto t = feed.take(ctx, 5, answerBy());
  EXPECT_TRUE(t.stopped);
  EXPECT_TRUE(t.rows.empty());
}

TEST_F(PagedFeed, TakingMakesRoomForTheReader) {
  for (int i = 0; i < 6; i++) ASSERT_TRUE(feed.put(row("r" + std::to_string(i))));
  std::thread reader([&] {
    for (int i = 6; i < 12; i++) ASSERT_TRUE(feed.put(row("r" + std::to_string(i))));
    feed.end({});
  });
  std::vector<std::string> all;
  // The clock never moves, so a page returns once a sixth row is there or the listing has ended:
  // 5, 5 and then 2 rows.
  for (;;) {
    auto t = feed.take(ctx, 5, answerBy());
    ASSERT_FALSE(t.stopped || t.err);
    for (auto& n : names(t.rows)) all.push_back(n);
    if (!t.more) break;
  }
  reader.join();
  ASSERT_EQ(all.size(), 12u);
  for (int i = 0; i < 12; i++) EXPECT_EQ(all[i], "r" + std::to_string(i));
}

TEST_F(PagedFeed, AListingThatFailedGivesItsErrorNotTheRowsLeft) {
  ASSERT_TRUE(feed.put(row("a")));
  feed.end(stv::Error::fail("The backup could not be read."));
  auto t = feed.take(ctx, 5, answerBy());
  EXPECT_EQ(t.err.message(), "The backup could not be read.");
  EXPECT_TRUE(t.rows.empty());
}

// b/x makes the folder row b/, which b/y/z does not repeat; b.txt/q makes a folder of its own
// although b is a prefix of its name. The path with a leading slash gives no row. Lower-case field
// names are read too.
TEST(LevelOfTree, FilesDirectlyInsideAndEachFolderOnceWhereItsFirstFileComes) {
  std::istringstream in(R"([
{"Path":"a.txt","Name":"a.txt","Size":3,"ModTime":"2026-01-02T03:04:05.5Z","IsDir":false},
{"Path":"b/x","Name":"x","Size":1,"IsDir":false},
{"path":"b/y/z","name":"z","size":1,"isdir":false},
{"Path":"b.txt/q","Name":"q","Size":1,"IsDir":false},
{"Path":"/odd","Name":"odd","Size":1,"IsDir":false},
{"Path":"c.txt","Name":"c.txt","Size":7,"ModTime":"yesterday","IsDir":false},
{"Path":"d/e","Name":"e","Size":1,"IsDir":false},
{"Path":"b","Name":"b","Size":-1,"IsDir":true}
])");
  std::vector<backupEntry> rows;
  ASSERT_TRUE(stv::readLevelOfTree(in, "data/u/", [&](backupEntry e) {
    rows.push_back(std::move(e));
    return true;
  }));
  // Half a second is dropped from the first time, and a time that cannot be read becomes 0, as in
  // folder rows.
  EXPECT_EQ(stv::json::encode(rows),
            R"([{"key":"data/u/a.txt","name":"a.txt","dir":false,"size":3,"modified":1767323045},)"
            R"({"key":"data/u/b/","name":"b","dir":true,"size":0,"modified":0},)"
            R"({"key":"data/u/b.txt/","name":"b.txt","dir":true,"size":0,"modified":0},)"
            R"({"key":"data/u/c.txt","name":"c.txt","dir":false,"size":7,"modified":0},)"
            R"({"key":"data/u/d/","name":"d","dir":true,"size":0,"modified":0}])");
}

TEST(LevelOfTree, StopsWhenToldAndRefusesWhatIsNotAListing) {
  // The tail is not valid JSON. The result is still true because the callback ends the reading at
  // b, before the tail counts.
  std::istringstream in(R"([{"Path":"a","Size":1},{"Path":"b","Size":1},{"Path":"c","Size":1}, broken)");
  std::vector<std::string> seen;
  EXPECT_TRUE(stv::readLevelOfTree(in, "data/", [&](backupEntry e) {
    seen.push_back(e.Name);
    return seen.size() < 2;
  }));
  EXPECT_THAT(seen, ElementsAre("a", "b"));
  // No JSON, an object instead of an array, a size that is text, and an array cut off.
  for (const char* text : {"not json", R"({"Path":"a"})", R"([{"Path":"a","Size":"big"}])", "[{\"Path\":\"a\""}) {
    std::istringstream bad(text);
    EXPECT_FALSE(stv::readLevelOfTree(bad, "data/", [](backupEntry) { return true; })) << text;
  }
}

TEST(ListingCursor, ReadsOnlyWhatItWrites) {
  for (const auto& c :
       {stv::ListingCursor{true, 0}, stv::ListingCursor{true, 5000}, stv::ListingCursor{false, 95000}}) {
    auto back = stv::parseCursor(stv::formatCursor(c));
    ASSERT_TRUE(back) << stv::formatCursor(c);
    EXPECT_EQ(back->byName, c.byName);
    EXPECT_EQ(back->offset, c.offset);
  }
  EXPECT_EQ(stv::formatCursor({false, 5000}), "s5000");
  // The number must be plain digits without sign, blank, leading zero or anything after it;
  // fourteen digits are too many.
  for (const char* bad : {"", "n", "s", "x10", "n-1", "n+1", "n01", "s 1", "s1 ", "s1x", "n12345678901234"}) {
    EXPECT_FALSE(stv::parseCursor(bad)) << bad;
  }
}
