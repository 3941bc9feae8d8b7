// The test S3 server, driven by Debian's rclone: shows the project's listing fix holds.
#include <gtest/gtest.h>

#include "base/subprocess.hpp"
#include "s3_server.hpp"
#include "temp_dir.hpp"

using stv::Context;
using stv::test::S3Server;
using stv::test::TempDir;

namespace {

std::vector<std::string> rcloneEnv(const S3Server& s3, const std::string& configFile) {
  std::vector<std::string> env;
  for (auto& e : stv::currentEnvironment()) {
    if (e.rfind("AWS_CA_BUNDLE=", 0) != 0) env.push_back(e);
  }
  for (std::string kv : {"RCLONE_CONFIG_STV_TYPE=s3", "RCLONE_CONFIG_STV_PROVIDER=Other",
                         "RCLONE_CONFIG_STV_ACCESS_KEY_ID=S3RVER", "RCLONE_CONFIG_STV_SECRET_ACCESS_KEY=S3RVER",
                         "RCLONE_CONFIG_STV_FORCE_PATH_STYLE=true", "RCLONE_CONFIG_STV_REGION=us-east-1"}) {
    env.push_back(kv);
  }
  env.push_back("RCLONE_CONFIG_STV_ENDPOINT=" + s3.endpoint());
  env.push_back("RCLONE_CONFIG=" + configFile);
  return env;
}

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
  std::string remote = "stv:" + s3.bucket() + "/pc1/data/k";

  auto first = rclone(s3, work / "rclone.conf", {"sync", src.path(), remote, "--stats-one-line", "-v"});
  ASSERT_TRUE(first.status.success()) << first.err;

  auto list = rclone(s3, work / "rclone.conf", {"lsf", "-R", "stv:" + s3.bucket() + "/pc1/"});
  ASSERT_TRUE(list.status.success()) << list.err;
  EXPECT_NE(list.out.find("data/k/top/only-sub/deeper/a.txt"), std::string::npos) << list.out;
  auto root = rclone(s3, work / "rclone.conf", {"lsf", "--max-depth", "1", "stv:" + s3.bucket() + "/pc1/"});
  EXPECT_EQ(root.out, "data/\n");

  auto second = rclone(s3, work / "rclone.conf", {"sync", src.path(), remote, "-v"});
  ASSERT_TRUE(second.status.success()) << second.err;
  EXPECT_EQ(second.err.find("Copied"), std::string::npos) << second.err;
}
