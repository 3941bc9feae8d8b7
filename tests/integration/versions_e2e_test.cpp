// Storage that keeps versions, end to end: the built agent, the development server handing out
// credentials that say so, the real engine, and as storage both s3rver with the project's
// versioning and Ceph's RGW (provider Ceph). A folder is backed up, then changed and backed up
// again; the backup is read and restored as it was in between.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "agent/machine/paths.hpp"
#include "agent_e2e.hpp"
#include "base/sha256.hpp"
#include "test_data.hpp"

using namespace std::chrono_literals;
using stv::json::Value;
using stv::test::AgentProcess;
using stv::test::Computer;
using stv::test::DevServerFixture;
using stv::test::queryEscape;
using stv::test::randomBytes;
using stv::test::S3Server;
using stv::test::TempDir;
using stv::test::writeText;
using ::testing::ElementsAreArray;

namespace {

using Tree = std::map<std::string, std::string>;  // relative path -> SHA-256 of the content

Tree treeOf(const std::string& root) {
  Tree t;
  if (!std::filesystem::exists(root)) return t;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    t[std::filesystem::relative(e.path(), root).string()] = stv::sha256Hex(stv::test::readText(e.path()));
  }
  return t;
}

std::int64_t bytesOf(const std::string& root) {
  std::int64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) n += static_cast<std::int64_t>(e.file_size());
  }
  return n;
}

// A whole second later than everything stored so far, given once it has passed, so that whatever
// is stored from then on is later still.
std::int64_t momentFromNowOn() {
  const std::int64_t moment = ::time(nullptr) + 1;
  while (::time(nullptr) <= moment) std::this_thread::sleep_for(50ms);
  return moment;
}

// The server says the storage keeps versions; whether it really does is Kept.
template <S3Server::Versions Kept>
class AgentOnStorage : public ::testing::TestWithParam<S3Server::Implementation> {
 protected:
  void SetUp() override {
    ::unsetenv("AWS_CA_BUNDLE");
    // Far from UTC and not by whole hours: a moment taken anywhere as local time shows as hours off.
    ::setenv("TZ", "Asia/Kathmandu", 1);
    ::tzset();
    stv::test::setSettings(dev.admin(), c.id,
                           Value{{"enabled", false}, {"folders", {docs}}, {"allow_local_restore", true}});
    agent = std::make_unique<AgentProcess>(c, dev.url());
  }
  void TearDown() override {
    agent.reset();
    ::unsetenv("TZ");
    ::tzset();
  }

  Value backUp() {
    Value job = stv::test::jobOfCommand(dev.admin(), c.id, dev.admin().command(c.id, "backup_now").value("id", ""),
                                        "running", 120s);
    EXPECT_EQ(job.value("status", ""), "success") << job.dump() << c.log();
    return job;
  }

  // One level of the backup through the window, as "name/" for folders ("name/?" for one that may have
  // held nothing then) and "name size" for files.
  std::vector<std::string> listed(const std::string& prefix, std::int64_t at) {
    auto a = stv::test::windowRequest(c.dir.path(), "GET",
                                      "/api/restore/list?prefix=" + queryEscape(prefix) + "&at=" + std::to_string(at));
    EXPECT_EQ(a.status, 200) << a.body;
    auto doc = stv::json::parse(a.body).value_or(Value());
    EXPECT_TRUE(doc.value("versioned", false)) << a.body;
    std::vector<std::string> rows;
    for (const auto& e : doc.value("entries", Value::array())) {
      rows.push_back(e.value("dir", false) ? e.value("name", "") + "/" + (e.value("maybe_empty", false) ? "?" : "")
                                           : e.value("name", "") + " " + std::to_string(e.value("size", -1)));
    }
    return rows;
  }

  // Restores item into dest as of at, by a server command or from the window; gives the final job.
  Value restore(const std::string& item, const std::string& dest, std::int64_t at, bool fromWindow) {
    const Value params{{"items", {item}}, {"dest", dest}, {"at", at}};
    if (!fromWindow) {
      return stv::test::jobOfCommand(dev.admin(), c.id, dev.admin().command(c.id, "restore", params).value("id", ""),
                                     "running", 120s);
    }
    const auto before = c.state().History.size();
    EXPECT_EQ(stv::test::windowPost(c, "/api/restore", params.dump()), 200);
    EXPECT_TRUE(stv::test::eventually([&] { return c.state().History.size() > before; }, 120s)) << c.log();
    const auto h = c.state().History.at(0);
    return Value{{"status", h.Status}, {"message", h.Message}, {"type", h.Type}};
  }

  // The window is told there is no earlier state to show, and a moment is refused, by the server's
  // command and from the window.
  void expectNoMoment(std::int64_t moment) {
    auto latest = stv::test::windowRequest(c.dir.path(), "GET", "/api/restore/list?prefix=" + queryEscape(item));
    ASSERT_EQ(latest.status, 200) << latest.body;
    EXPECT_FALSE(stv::json::parse(latest.body).value_or(Value()).value("versioned", true)) << latest.body;
    auto asOf = stv::test::windowRequest(
        c.dir.path(), "GET", "/api/restore/list?prefix=" + queryEscape(item) + "&at=" + std::to_string(moment));
    EXPECT_NE(asOf.status, 200);
    EXPECT_THAT(asOf.body, ::testing::HasSubstr("keeps no earlier versions"));

    const std::string sentence =
        "The cloud storage keeps no earlier versions, so nothing can be restored as of an earlier moment.";
    for (bool fromWindow : {false, true}) {
      TempDir into;
      Value job = restore(item, into.path(), moment, fromWindow);
      EXPECT_EQ(job.value("status", ""), "failed") << job.dump();
      EXPECT_EQ(job.value("message", ""), sentence) << fromWindow;
      EXPECT_TRUE(treeOf(into.path()).empty()) << fromWindow;
    }
  }

  DevServerFixture dev{{"--versioned", "--poll-hold", "2"}, GetParam(), Kept};
  Computer c{dev, "Versions"};
  std::string docs = c.dir / "Docs";
  std::string item = "data/" + stv::pathToKey("darwin", docs).first + "/";
  std::unique_ptr<AgentProcess> agent;
};

using VersionsE2E = AgentOnStorage<S3Server::Versions::Kept>;
using NoVersionsE2E = AgentOnStorage<S3Server::Versions::None>;

std::string implementationName(const ::testing::TestParamInfo<S3Server::Implementation>& info) {
  return info.param == S3Server::Implementation::Rgw ? "Rgw" : "S3rver";
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Storage, VersionsE2E,
                         ::testing::Values(S3Server::Implementation::S3rver, S3Server::Implementation::Rgw),
                         implementationName);
// s3rver cannot say it keeps no versions; RGW answers as S3 does.
INSTANTIATE_TEST_SUITE_P(Storage, NoVersionsE2E, ::testing::Values(S3Server::Implementation::Rgw), implementationName);

TEST_P(VersionsE2E, TheBackupReadsAndRestoresAsItWasAtAnEarlierMoment) {
  const std::int64_t beforeAnyBackup = momentFromNowOn();
  writeText(docs + "/changed.bin", randomBytes(3000, 1));
  writeText(docs + "/gone.txt", "deleted at t2");
  writeText(docs + "/same.txt", "unchanged");
  writeText(docs + "/sub/deep.txt", "nested");
  writeText(docs + "/c d+e.txt", "odd name");
  Value first = backUp();
  const Tree atT1 = treeOf(docs);
  const stv::StoredCount firstCount = c.state().Stored;
  EXPECT_EQ(first.value("stored_bytes", std::int64_t{-2}), bytesOf(docs));
  EXPECT_EQ(firstCount.Bytes, bytesOf(docs));
  const std::int64_t between = momentFromNowOn();

  writeText(docs + "/changed.bin", randomBytes(5000, 2));
  ASSERT_EQ(::unlink((docs + "/gone.txt").c_str()), 0);
  writeText(docs + "/added.txt", "new at t2");
  writeText(docs + "/newdir/inside.txt", "a folder that did not exist at t1");
  Value second = backUp();
  const Tree atT2 = treeOf(docs);
  const std::int64_t inTheFuture = ::time(nullptr) + 86400;

  // The stored size counts the kept versions: the old changed.bin and the deleted gone.txt.
  const std::int64_t latestBytes = bytesOf(docs);
  EXPECT_EQ(second.value("stored_bytes", std::int64_t{-2}), latestBytes + 3000 + 13);
  auto plain = stv::test::onBucket(dev.s3(), {"size", "--json", "s3x:" + dev.s3().bucket() + "/computers/" + c.id});
  EXPECT_EQ(stv::json::parse(plain.out).value_or(Value()).value("bytes", std::int64_t{-1}), latestBytes) << plain.out;
  // Counted after the first backup only; the second added what it uploaded, which is what is stored.
  EXPECT_EQ(c.state().Stored.CountedAt, firstCount.CountedAt);
  auto all = stv::test::onBucket(
      dev.s3(), {"size", "--json", "--s3-versions", "s3x:" + dev.s3().bucket() + "/computers/" + c.id});
  EXPECT_EQ(stv::json::parse(all.out).value_or(Value()).value("bytes", std::int64_t{-1}), latestBytes + 3000 + 13)
      << all.out;

  // As of a moment the storage cannot tell, from one level, a folder made later from one that held
  // files then; the files are exactly those of that moment.
  const std::vector<std::string> t1Rows = {"newdir/?",         "sub/?",       "c d+e.txt 8",
                                           "changed.bin 3000", "gone.txt 13", "same.txt 9"};
  const std::vector<std::string> t2Rows = {"newdir/",          "sub/",      "added.txt 9", "c d+e.txt 8",
                                           "changed.bin 5000", "same.txt 9"};
  const struct {
    const char* name;
    std::int64_t at;
    std::vector<std::string> rows;
  } listings[] = {
      {"between the backups", between, t1Rows},
      {"latest", 0, t2Rows},
      {"in the future",
       inTheFuture,
       {"newdir/?", "sub/?", "added.txt 9", "c d+e.txt 8", "changed.bin 5000", "same.txt 9"}},
      {"before any backup", beforeAnyBackup, {"newdir/?", "sub/?"}},
  };
  for (const auto& l : listings) EXPECT_THAT(listed(item, l.at), ElementsAreArray(l.rows)) << l.name;
  // A folder that did not exist then holds nothing then.
  EXPECT_THAT(listed(item + "newdir/", between), ElementsAreArray(std::vector<std::string>{}));
  EXPECT_THAT(listed(item + "sub/", between), ElementsAreArray({"deep.txt 6"}));

  const std::string folder = std::filesystem::path(docs).filename();
  const struct {
    const char* name;
    std::int64_t at;
    bool fromWindow;
    const Tree& want;
  } restores[] = {
      {"as of between, by the server", between, false, atT1},
      {"as of between, from the window", between, true, atT1},
      {"latest, by the server", 0, false, atT2},
      {"latest, from the window", 0, true, atT2},
  };
  for (const auto& r : restores) {
    TempDir into;
    Value job = restore(item, into.path(), r.at, r.fromWindow);
    EXPECT_EQ(job.value("status", ""), "success") << r.name << ": " << job.dump();
    EXPECT_EQ(treeOf(into / folder), r.want) << r.name;
  }
  // The folder made later, as listed then: restoring it gives nothing and says so.
  for (bool fromWindow : {false, true}) {
    TempDir into;
    Value job = restore(item + "newdir/", into.path(), between, fromWindow);
    EXPECT_EQ(job.value("status", ""), "failed") << job.dump();
    EXPECT_THAT(job.value("message", ""), ::testing::HasSubstr("/Docs/newdir was not in the backup on ")) << fromWindow;
    EXPECT_TRUE(treeOf(into.path()).empty()) << fromWindow;
  }
}

TEST_P(VersionsE2E, OneFileComesBackAsOfAMomentAndNothingThereIsNoSuccess) {
  auto key = [&](const std::string& name) { return "data/" + stv::pathToKey("darwin", docs + "/" + name).first; };
  auto localMoment = [](std::int64_t at) {
    std::time_t t = static_cast<std::time_t>(at);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  const std::string odd = "odd[1]*?{x}\\.txt";  // a name that is a pattern matching its neighbour
  const std::int64_t beforeAnyBackup = momentFromNowOn();
  writeText(docs + "/gone.txt", "deleted at t2");
  writeText(docs + "/" + odd, "first");
  writeText(docs + "/odd1x\\.txt", "neighbour");
  backUp();
  const auto goneTime = std::filesystem::last_write_time(docs + "/gone.txt");
  const std::int64_t between = momentFromNowOn();
  ASSERT_EQ(::unlink((docs + "/gone.txt").c_str()), 0);
  writeText(docs + "/" + odd, "second, longer");
  backUp();
  const auto oddTime = std::filesystem::last_write_time(docs + "/" + odd);

  const struct {
    const char* name;
    std::string file;
    std::int64_t at;
    bool fromWindow;
    std::string already;  // content put at the destination beforehand, with the backed-up time
    std::string status;
    // Part of the message: the temporary folders of the tests share their name with the bucket, which
    // the agent hides in every text.
    std::string message;
    Tree want;  // the destination afterwards
  } cases[] = {
      {"deleted file as of before, by the server",
       "gone.txt",
       between,
       false,
       "",
       "success",
       "Restored 1 file (13 B) to ",
       {{"gone.txt", stv::sha256Hex("deleted at t2")}}},
      {"deleted file as of before, from the window",
       "gone.txt",
       between,
       true,
       "",
       "success",
       "Restored 1 file (13 B) to ",
       {{"gone.txt", stv::sha256Hex("deleted at t2")}}},
      {"a name of glob characters as of before",
       odd,
       between,
       false,
       "",
       "success",
       "Restored 1 file (5 B) to ",
       {{odd, stv::sha256Hex("first")}}},
      {"a name of glob characters, latest",
       odd,
       0,
       true,
       "",
       "success",
       "Restored 1 file (14 B) to ",
       {{odd, stv::sha256Hex("second, longer")}}},
      {"as of before, matching already",
       "gone.txt",
       between,
       false,
       "deleted at t2",
       "success",
       "The files at the destination already match the backup; nothing needed to be copied.",
       {{"gone.txt", stv::sha256Hex("deleted at t2")}}},
      {"latest, matching already",
       odd,
       0,
       false,
       "second, longer",
       "success",
       "The files at the destination already match the backup; nothing needed to be copied.",
       {{odd, stv::sha256Hex("second, longer")}}},
      {"deleted file, latest", "gone.txt", 0, false, "", "failed", "/Docs/gone.txt is not in the backup.", {}},
      {"deleted file, latest, from the window",
       "gone.txt",
       0,
       true,
       "",
       "failed",
       "/Docs/gone.txt is not in the backup.",
       {}},
      {"before any backup",
       "gone.txt",
       beforeAnyBackup,
       false,
       "",
       "failed",
       "/Docs/gone.txt was not in the backup on " + localMoment(beforeAnyBackup) + ".",
       {}},
  };
  for (const auto& r : cases) {
    TempDir into;
    if (!r.already.empty()) {
      writeText(into / r.file, r.already);
      std::filesystem::last_write_time(into / r.file, r.file == odd ? oddTime : goneTime);
    }
    Value job = restore(key(r.file), into.path(), r.at, r.fromWindow);
    EXPECT_EQ(job.value("status", ""), r.status) << r.name << ": " << job.dump();
    EXPECT_THAT(job.value("message", ""), ::testing::HasSubstr(r.message)) << r.name;
    EXPECT_EQ(treeOf(into.path()), r.want) << r.name;
  }
}

TEST_P(VersionsE2E, StorageThatStoppedKeepingVersionsIsNotReadOrRestoredAsOfAMoment) {
  writeText(docs + "/a.txt", "first");
  backUp();
  const std::int64_t between = momentFromNowOn();
  auto suspended = stv::test::onBucket(dev.s3(), {"backend", "versioning", "s3x:" + dev.s3().bucket(), "Suspended"});
  ASSERT_TRUE(suspended.status.success()) << suspended.err;
  expectNoMoment(between);
}

// On RGW and real S3 such storage lists without versions and restores only what is current: what
// changed since the moment would be left out without a word.
TEST_P(NoVersionsE2E, StorageThatNeverKeptVersionsIsNotReadOrRestoredAsOfAMoment) {
  writeText(docs + "/a.txt", "first");
  writeText(docs + "/b.txt", "first");
  backUp();
  const std::int64_t between = momentFromNowOn();
  writeText(docs + "/b.txt", "second");
  backUp();
  expectNoMoment(between);
}
