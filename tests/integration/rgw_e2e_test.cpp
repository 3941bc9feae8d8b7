// A backup and its restore on Ceph's RGW with the engine's Ceph dialect, end to end (the built agent,
// the development server and the real engine): listings of more keys than one page holds, and a file
// uploaded in parts, whose ETag the engine checks in this dialect (s3rver's plain MD5 fails it).
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include "agent/machine/paths.hpp"
#include "agent_e2e.hpp"
#include "base/sha256.hpp"

using namespace std::chrono_literals;
using stv::json::Value;
using stv::test::AgentProcess;
using stv::test::Computer;
using stv::test::DevServerFixture;
using stv::test::S3Server;

namespace {

constexpr int kSmallFiles = 2500;
// Above the engine's 200 MiB threshold for uploads in parts.
constexpr std::size_t kLargeBytes = 210u << 20;

std::string sha256Of(const std::string& path) { return stv::sha256Hex(stv::test::readText(path)); }

}  // namespace

TEST(RgwE2E, ManyFilesAndOneUploadedInPartsGoUpAndComeBackByteForByte) {
  ::unsetenv("AWS_CA_BUNDLE");
  DevServerFixture dev{{"--poll-hold", "2"}, S3Server::Implementation::Rgw};
  Computer c{dev, "Rgw"};
  const std::string docs = c.dir / "Docs";
  for (int i = 0; i < kSmallFiles; i++) {
    stv::test::writeText(docs + "/many/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  }
  {
    std::mt19937 gen(7);
    std::string block(1 << 20, '\0');
    for (auto& ch : block) ch = static_cast<char>(gen());
    std::ofstream big(docs + "/large.bin", std::ios::binary);
    for (std::size_t at = 0; at < kLargeBytes; at += block.size()) {
      block[0] = static_cast<char>(at >> 20);  // no two parts alike
      big.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  stv::test::setSettings(dev.admin(), c.id, Value{{"enabled", false}, {"folders", {docs}}});
  AgentProcess agent(c, dev.url());

  Value backup = stv::test::jobOfCommand(dev.admin(), c.id, dev.admin().command(c.id, "backup_now").value("id", ""),
                                         "running", 300s);
  ASSERT_EQ(backup.value("status", ""), "success") << backup.dump() << c.log();
  const std::string prefix = "computers/" + c.id + "/data/" + stv::pathToKey("darwin", docs).first;
  EXPECT_TRUE(stv::test::bucketMatches(dev.s3(), prefix, docs));

  const std::string into = c.dir / "Restored";
  const std::string item = "data/" + stv::pathToKey("darwin", docs).first + "/";
  Value restore = stv::test::jobOfCommand(
      dev.admin(), c.id, dev.admin().command(c.id, "restore", Value{{"items", {item}}, {"dest", into}}).value("id", ""),
      "running", 300s);
  ASSERT_EQ(restore.value("status", ""), "success") << restore.dump();
  const std::string back = into + "/Docs";
  EXPECT_EQ(sha256Of(back + "/large.bin"), sha256Of(docs + "/large.bin"));
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(back + "/many")) {
    files++;
    EXPECT_EQ(stv::test::readText(e.path()), stv::test::readText(docs + "/many/" + e.path().filename().string()));
  }
  EXPECT_EQ(files, kSmallFiles);

  // Storage that keeps no versions cannot go back to a moment: that is said, not the newest copies
  // restored instead.
  const Value asOf{{"items", {item}}, {"dest", c.dir / "AsOf"}, {"at", ::time(nullptr) - 1}};
  Value refused = stv::test::jobOfCommand(dev.admin(), c.id, dev.admin().command(c.id, "restore", asOf).value("id", ""),
                                          "running", 60s);
  EXPECT_EQ(refused.value("status", ""), "failed") << refused.dump();
  EXPECT_EQ(refused.value("message", ""),
            "The cloud storage keeps no earlier versions, so nothing can be restored as of an earlier moment.");
  EXPECT_FALSE(std::filesystem::exists(c.dir / "AsOf"));
}
