// The test S3 server, driven by Debian's rclone: shows the project's listing fix holds, and that
// the versioned one keeps versions as S3 does for each versioned command of rclone (the same test
// runs on Ceph's RGW).
#include "s3_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <thread>

#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "temp_dir.hpp"

using stv::Context;
using stv::test::S3Server;
using stv::test::TempDir;

namespace {

// The remote's variables are appended to the base environment under the name STV, which is what
// makes the "stv:" paths in the tests resolve to this server. RCLONE_CONFIG names the test's own
// file, so rclone does not read the configuration of whoever runs the tests.
std::vector<std::string> rcloneEnv(const S3Server& s3, const std::string& configFile) {
  std::vector<std::string> env = stv::test::engineSafeEnvironment();
  for (auto& e : s3.remoteEnv("STV")) env.push_back(e);
  env.push_back("RCLONE_CONFIG=" + configFile);
  return env;
}

// Blocks until rclone ends, for 60 seconds at most. Only a failure to run it is reported here, and
// without ending the test; a non-zero exit is no error at this level, so callers check the status
// themselves.
stv::Captured rclone(const S3Server& s3, const std::string& conf, std::vector<std::string> args) {
  stv::SpawnOptions o;
  o.argv = {"rclone"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.searchPath = true;
  o.env = rcloneEnv(s3, conf);
  auto [c, err] = stv::runCaptured(Context::background().withTimeout(std::chrono::seconds(60)), o);
  EXPECT_FALSE(err) << err.message();
  return c;
}

}  // namespace

TEST(S3Server, NestedFoldersListAndSyncOnlyOnce) {
  S3Server s3;
  TempDir src, work;
  stv::test::writeText(work / "rclone.conf", "");
  stv::test::writeText(src / "top/only-sub/deeper/a.txt", "a");
  stv::test::writeText(src / "top/only-sub/deeper/b.txt", "bb");
  stv::test::writeText(src / "c.txt", "ccc");
  // Below it, top holds nothing but only-sub, and that nothing but deeper: levels with no file of
  // their own, which a listing knows only as prefixes of longer keys.
  std::string remote = "stv:" + s3.bucket() + "/pc1/data/k";

  auto first = rclone(s3, work / "rclone.conf", {"sync", src.path(), remote, "--stats-one-line", "-v"});
  ASSERT_TRUE(first.status.success()) << first.err;

  auto list = rclone(s3, work / "rclone.conf", {"lsf", "-R", "stv:" + s3.bucket() + "/pc1/"});
  ASSERT_TRUE(list.status.success()) << list.err;
  EXPECT_NE(list.out.find("data/k/top/only-sub/deeper/a.txt"), std::string::npos) << list.out;
  // All keys below pc1 share the prefix data/, so one level deep there is exactly one entry. The
  // whole output is compared, so a folder listed twice fails too.
  auto root = rclone(s3, work / "rclone.conf", {"lsf", "--max-depth", "1", "stv:" + s3.bucket() + "/pc1/"});
  EXPECT_EQ(root.out, "data/\n");

  // Nothing changed in between. With -v rclone logs each transfer on standard error, so a file the
  // listing had missed would show up here as "Copied".
  auto second = rclone(s3, work / "rclone.conf", {"sync", src.path(), remote, "-v"});
  ASSERT_TRUE(second.status.success()) << second.err;
  EXPECT_EQ(second.err.find("Copied"), std::string::npos) << second.err;
}

namespace {

// A whole second later than everything stored so far, given once it has passed.
std::int64_t momentFromNowOn() {
  // Called at 100.7 the clock reads 100 and the moment is 101. The loop ends when the clock reads
  // 102, so earlier writes lie before the moment and later ones after it, never in the same
  // second.
  const std::int64_t moment = ::time(nullptr) + 1;
  while (::time(nullptr) <= moment) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return moment;
}

// The UTC form that --s3-version-at is given; its 20 characters fit the buffer with room to spare.
std::string utc(std::int64_t t) {
  char buf[32];
  std::tm tm{};
  const std::time_t at = static_cast<std::time_t>(t);
  ::gmtime_r(&at, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Text after the last newline is dropped: "a\nb\n" gives a and b, "a\nb" only a.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  return out;
}

// "path size" for each file of an lsjson answer.
std::vector<std::string> sized(const std::string& lsjson) {
  std::vector<std::string> out;
  // An answer that does not parse counts as an empty list, so the caller's comparison fails and
  // shows it.
  for (const auto& e : stv::json::parse(lsjson).value_or(stv::json::Value::array())) {
    if (!e.value("IsDir", false)) out.push_back(e.value("Path", "") + " " + std::to_string(e.value("Size", -1)));
  }
  // Sorted by byte so that callers can compare in order: "c d+e.txt" comes before "changed.txt"
  // because a space is less than "h".
  std::sort(out.begin(), out.end());
  return out;
}

// An answer without the member gives -1, which no sum of sizes can equal.
std::int64_t bytes(const std::string& sizeJson) {
  return stv::json::parse(sizeJson).value_or(stv::json::Value()).value("bytes", std::int64_t{-1});
}

}  // namespace

// s3rver with the project's versioning next to Ceph's RGW, as the reference it must agree with.
class VersionedS3Server : public ::testing::TestWithParam<S3Server::Implementation> {};

TEST_P(VersionedS3Server, KeepsEveryVersionForRclonesVersionedCommands) {
  S3Server s3("stv-test", S3Server::Versions::Kept, GetParam());
  TempDir src, work, back;
  stv::test::writeText(work / "rclone.conf", "");
  const std::string conf = work / "rclone.conf";
  const std::string remote = "stv:" + s3.bucket() + "/pc1/data/k";
  stv::test::writeText(src / "changed.txt", "first");
  stv::test::writeText(src / "gone/deep/gone.txt", "deleted later");
  stv::test::writeText(src / "c d+e.txt", "an odd name");
  ASSERT_TRUE(rclone(s3, conf, {"sync", src.path(), remote}).status.success());
  // Taken after the first sync and before the source changes; every "as of" check below relies on
  // it lying between the two.
  const std::int64_t between = momentFromNowOn();
  stv::test::writeText(src / "changed.txt", "second, longer");
  // The second sync deletes the file from the remote as well, which on a versioned bucket only
  // hides its content behind a delete marker.
  std::filesystem::remove_all(src / "gone");
  stv::test::writeText(src / "added.txt", "new");
  ASSERT_TRUE(rclone(s3, conf, {"sync", src.path(), remote}).status.success());

  // Without a further argument the command asks for the state; with one, as further down, it sets
  // it.
  EXPECT_EQ(rclone(s3, conf, {"backend", "versioning", "stv:" + s3.bucket()}).out, "Enabled\n");

  // Old versions carry their time in the name; a chunk of 1 pages through every key and version.
  for (const char* chunk : {"1000", "1"}) {
    // Five names are due: the three current files, the first content of changed.txt and the
    // deleted gone.txt.
    auto all = rclone(s3, conf, {"lsf", "-R", "--files-only", "--s3-versions", "--s3-list-chunk", chunk, remote});
    ASSERT_TRUE(all.status.success()) << all.err;
    EXPECT_THAT(lines(all.out),
                ::testing::UnorderedElementsAre("added.txt", "c d+e.txt", "changed.txt",
                                                ::testing::MatchesRegex("changed-v[-0-9]+\\.txt"),
                                                ::testing::MatchesRegex("gone/deep/gone-v[-0-9]+\\.txt")))
        << "chunk " << chunk;
    // As of the moment between: the old content, the deleted file, not the added one.
    auto then = rclone(s3, conf, {"lsjson", "-R", "--s3-version-at", utc(between), "--s3-list-chunk", chunk, remote});
    ASSERT_TRUE(then.status.success()) << then.err;
    EXPECT_THAT(sized(then.out), ::testing::ElementsAre("c d+e.txt 11", "changed.txt 5", "gone/deep/gone.txt 13"))
        << "chunk " << chunk;
  }
  // An hour ahead, so that the second sync counts as past whatever its second; the answer must
  // equal the current state.
  auto latest = rclone(s3, conf, {"lsjson", "-R", "--s3-version-at", utc(::time(nullptr) + 3600), remote});
  EXPECT_THAT(sized(latest.out), ::testing::ElementsAre("added.txt 3", "c d+e.txt 11", "changed.txt 14"));

  ASSERT_TRUE(rclone(s3, conf, {"copy", "--s3-version-at", utc(between), remote, back.path()}).status.success());
  EXPECT_EQ(stv::test::readText(back / "changed.txt"), "first");
  EXPECT_EQ(stv::test::readText(back / "gone/deep/gone.txt"), "deleted later");
  EXPECT_EQ(stv::test::readText(back / "c d+e.txt"), "an odd name");
  EXPECT_FALSE(std::filesystem::exists(back / "added.txt"));

  EXPECT_EQ(bytes(rclone(s3, conf, {"size", "--json", remote}).out), 3 + 11 + 14);
  // The current files make 3 + 11 + 14 = 28 bytes; the two old versions add 5 and 13, which gives
  // 46.
  EXPECT_EQ(bytes(rclone(s3, conf, {"size", "--json", "--s3-versions", remote}).out), 3 + 11 + 14 + 5 + 13);

  // Removing the hidden versions deletes them by version id: the newest stay, nothing else.
  ASSERT_TRUE(rclone(s3, conf, {"backend", "cleanup-hidden", remote}).status.success());
  auto left = rclone(s3, conf, {"lsf", "-R", "--files-only", "--s3-versions", remote});
  EXPECT_THAT(lines(left.out), ::testing::UnorderedElementsAre("added.txt", "c d+e.txt", "changed.txt"));
  EXPECT_EQ(rclone(s3, conf, {"cat", remote + "/changed.txt"}).out, "second, longer");

  // Switched off, new writes replace the "null" version instead of adding one.
  ASSERT_TRUE(rclone(s3, conf, {"backend", "versioning", "stv:" + s3.bucket(), "Suspended"}).status.success());
  EXPECT_EQ(rclone(s3, conf, {"backend", "versioning", "stv:" + s3.bucket()}).out, "Suspended\n");
  // The first write adds a "null" version beside "second, longer", which was stored with
  // versioning on; the second write replaces it. The texts differ in length, so rclone sees a
  // change each time.
  for (const char* text : {"third", "fourth"}) {
    stv::test::writeText(src / "changed.txt", text);
    ASSERT_TRUE(rclone(s3, conf, {"copy", src.path(), remote}).status.success());
  }
  auto suspended = rclone(s3, conf, {"lsf", "-R", "--files-only", "--s3-versions", remote});
  // Two untouched files, the current changed.txt and its one older version. Had each write added a
  // version, there would be five lines.
  EXPECT_EQ(std::count(suspended.out.begin(), suspended.out.end(), '\n'), 4) << suspended.out;
}

INSTANTIATE_TEST_SUITE_P(Implementations, VersionedS3Server,
                         ::testing::Values(S3Server::Implementation::S3rver, S3Server::Implementation::Rgw),
                         [](const auto& info) {
                           // The name becomes the end of each test's name, so a filter can pick
                           // one implementation.
                           return info.param == S3Server::Implementation::Rgw ? "Rgw" : "S3rver";
                         });

TEST(S3Server, ThePlainOneKeepsNoVersions) {
  S3Server s3;
  TempDir work;
  stv::test::writeText(work / "rclone.conf", "");
  // The refusal has to show in rclone's exit status; an empty listing that succeeds would not do.
  auto c = rclone(s3, work / "rclone.conf", {"lsf", "--s3-versions", "stv:" + s3.bucket() + "/"});
  EXPECT_FALSE(c.status.success()) << c.out;
}
