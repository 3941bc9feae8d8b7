// The backup listing with the real engine (Debian's rclone) against a real S3 server (s3rver).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "agent/agent.hpp"
#include "agent/engine/engine.hpp"
#include "agent_on_s3.hpp"
#include "first_page.hpp"
#include "s3_server.hpp"
#include "temp_dir.hpp"

using stv::Context;
using stv::test::S3Server;
using stv::test::TempDir;
using stv::test::writeText;
using ::testing::ElementsAre;

namespace {

using RealListing = stv::test::AgentOnS3<S3Server::Versions::None>;
using RealVersionedListing = stv::test::AgentOnS3<S3Server::Versions::Kept>;

// Keeps the order of the rows, so comparisons with ElementsAre check the sorting too.
std::vector<std::string> keys(const std::vector<stv::backupEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Key);
  return out;
}

}  // namespace

TEST_F(RealListing, ListsOneLevelOfWhatWasBackedUp) {
  auto ctx = Context::background();
  auto [before, v0, err0] = stv::test::firstPage(agent->parts().runner(), ctx, "data/", 0);
  EXPECT_FALSE(err0) << err0.message();
  EXPECT_TRUE(before.empty());

  writeText(src / "Zeta/deep/z.txt", "zz");
  writeText(src / "alpha/a.txt", "a");
  writeText(src / "Beta.txt", "twelve bytes");
  std::time_t mtime = 1700000000;
  // The access and modification times are both set, after the file is written, because writing
  // would move the modification time again.
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (src / "Beta.txt").c_str(), times, 0), 0);
  // The upload goes straight through the engine while the listing goes through the runner. A
  // failed copy shows in the exit code, not in err, so both are checked.
  auto [r, err] = agent->parts().engine().run(ctx, s, {"copy", src.path(), stv::remotePath(s, "data/Users/ann")});
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(r.exit, 0);

  auto [rows, versioned, err1] = stv::test::firstPage(agent->parts().runner(), ctx, "data/Users/ann/", 0);
  ASSERT_FALSE(err1) << err1.message();
  EXPECT_FALSE(versioned);
  // Folders come before files, and names are ordered ignoring case: by bytes, "Zeta" would stand
  // before "alpha".
  EXPECT_THAT(keys(rows), ElementsAre("data/Users/ann/alpha/", "data/Users/ann/Zeta/", "data/Users/ann/Beta.txt"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].Size, 12);
  EXPECT_EQ(rows[2].Modified, mtime);
  // A folder row carries no size or time of its own, so both are zero.
  EXPECT_EQ(rows[0].Size, 0);
  EXPECT_EQ(rows[0].Modified, 0);

  // A folder holding only folders, and a moment on storage without versions: the newest state.
  auto [zeta, v2, err2] = stv::test::firstPage(agent->parts().runner(), ctx, "data/Users/ann/Zeta/", 1700000000);
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_THAT(keys(zeta), ElementsAre("data/Users/ann/Zeta/deep/"));
  auto [top, v3, err3] = stv::test::firstPage(agent->parts().runner(), ctx, "data/", 0);
  ASSERT_FALSE(err3) << err3.message();
  EXPECT_THAT(keys(top), ElementsAre("data/Users/"));
}

TEST_F(RealListing, AMissingBucketIsAnEmptyBackup) {
  s.Bucket = "no-such-bucket";
  // Called after s has changed, so that the agent lists with the new bucket name.
  giveCreds();
  auto [rows, versioned, err] = stv::test::firstPage(agent->parts().runner(), Context::background(), "data/", 0);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(rows.empty());
}

namespace {

// "name/" for a folder ("name/?" when it may have held nothing then), "name size" for a file.
std::vector<std::string> listedAs(const std::vector<stv::backupEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    out.push_back(r.Dir ? r.Name + "/" + (r.MaybeEmpty ? "?" : "") : r.Name + " " + std::to_string(r.Size));
  }
  return out;
}

// A whole second later than everything stored so far, given once it has passed.
std::int64_t nextWholeSecond() {
  // Times count in whole seconds, so the moment needs a second to itself. If the last upload ended
  // at 100.7, the moment is 101 and the loop waits until 102: earlier uploads lie before it and
  // later ones after it.
  const std::int64_t moment = ::time(nullptr) + 1;
  while (::time(nullptr) <= moment) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return moment;
}

}  // namespace

TEST_F(RealVersionedListing, AsOfAMomentTheFilesAreThoseOfThenAndTheFoldersNamedAreMarked) {
  auto ctx = Context::background();
  s.Versioned = true;
  giveCreds();
  const std::string remote = stv::remotePath(s, "data/x");
  // Unlike copy, sync also removes from the storage what has gone from the source, which is how
  // "emptied" disappears in the second backup. A failed ASSERT leaves only this lambda, not the
  // test.
  auto sync = [&] {
    auto [r, err] = agent->parts().engine().run(ctx, s, {"sync", src.path(), remote});
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(r.exit, 0);
  };
  writeText(src / "kept/k.txt", "k");
  writeText(src / "emptied/e.txt", "e");
  writeText(src / "top.txt", "one");
  sync();
  const std::int64_t first = nextWholeSecond();
  std::filesystem::remove_all(src / "emptied");
  writeText(src / "later/l.txt", "l");
  writeText(src / "top.txt", "three");
  sync();
  const std::int64_t second = nextWholeSecond();

  // For a past moment, folders are named even if they were made later or emptied by then, hence
  // the "?" on each; opening one gives what it really held. So "later/?" is listed at the first
  // moment, yet its own listing is empty. The sizes tell the versions of top.txt apart: "one" has
  // 3 bytes, "three" has 5. With moment 0 the emptied folder is gone and nothing is marked.
  const struct {
    const char* name;
    std::string prefix;
    std::int64_t at;
    std::vector<std::string> rows;
  } cases[] = {
      {"after the first backup", "data/x/", first, {"emptied/?", "kept/?", "later/?", "top.txt 3"}},
      {"after the second", "data/x/", second, {"emptied/?", "kept/?", "later/?", "top.txt 5"}},
      {"the latest", "data/x/", 0, {"kept/", "later/", "top.txt 5"}},
      {"a folder made later, before it was", "data/x/later/", first, {}},
      {"a folder emptied later, before", "data/x/emptied/", first, {"e.txt 1"}},
      {"a folder emptied, after", "data/x/emptied/", second, {}},
      {"a prefix never stored", "data/nothing/", first, {}},
  };
  for (const auto& c : cases) {
    auto [rows, versioned, err] = stv::test::firstPage(agent->parts().runner(), ctx, c.prefix, c.at);
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    // Holds for the empty answers too: having no rows does not mean that the storage lacks
    // versions.
    EXPECT_TRUE(versioned) << c.name;
    EXPECT_THAT(listedAs(rows), ::testing::ElementsAreArray(c.rows)) << c.name;
  }

  // A missing bucket must also read as an empty backup when a past moment is asked for, not just
  // for the latest state.
  s.Bucket = "no-such-bucket";
  giveCreds();
  auto [rows, versioned, err] = stv::test::firstPage(agent->parts().runner(), ctx, "data/", first);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(rows.empty());
}
