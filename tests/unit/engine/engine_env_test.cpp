// How engine runs are tuned, configured and pointed at storage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/engine/engine.hpp"

using ::testing::ElementsAre;

TEST(EngineTuning, FollowsWholeGibibytesOfMemory) {
  constexpr std::int64_t GiB = std::int64_t{1} << 30;
  struct Case {
    std::int64_t mem;
    int transfers, parts;
  };
  // -1 and anything below 1 GiB count as unknown and get 4 and 4. From 1 GiB it is 2 and 2, from 6
  // GiB 4 and 2, from 12 GiB 4 and 4. One byte under a limit still belongs to the lower band: 12
  // GiB - 1 counts as 11.
  const Case cases[] = {
      {-1, 4, 4},      {0, 4, 4},       {GiB - 1, 4, 4},      {GiB, 2, 2},      {4 * GiB, 2, 2},  {6 * GiB - 1, 2, 2},
      {6 * GiB, 4, 2}, {8 * GiB, 4, 2}, {12 * GiB - 1, 4, 2}, {12 * GiB, 4, 4}, {16 * GiB, 4, 4}, {1024 * GiB, 4, 4},
  };
  for (const auto& c : cases) {
    auto t = stv::engineTuningFor(c.mem);
    EXPECT_EQ(t.transfers, c.transfers) << c.mem;
    EXPECT_EQ(t.uploadParts, c.parts) << c.mem;
  }
}

TEST(EngineEnv, ProcessEnvironmentThenTheRemoteDefinition) {
  ::setenv("STV_ENV_PROBE", "kept", 1);
  ::setenv("RCLONE_CONFIG_STV_REGION", "inherited", 1);
  ::setenv("AWS_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt", 1);
  ::setenv("AWS_PROFILE", "someone-else", 1);
  stv::Storage s;
  s.Provider = "Wasabi";
  s.AccessKey = "AK";
  s.SecretKey = "SK";
  s.Endpoint = "https://s3.example";
  s.Bucket = "b";
  auto env = stv::engineEnv(s);
  ::unsetenv("RCLONE_CONFIG_STV_REGION");
  ::unsetenv("STV_ENV_PROBE");
  ::unsetenv("AWS_CA_BUNDLE");
  ::unsetenv("AWS_PROFILE");

  // The assertion guards the iterator arithmetic below, since end() - 11 on a shorter list would
  // be undefined.
  ASSERT_GE(env.size(), 11u);
  std::vector<std::string> tail(env.end() - 11, env.end());
  // The part count follows the memory of the machine that runs the test, so it is asked for and
  // not written down.
  std::string parts = std::to_string(stv::engineTuning().uploadParts);
  EXPECT_THAT(tail, ElementsAre("RCLONE_CONFIG_STV_TYPE=s3", "RCLONE_CONFIG_STV_PROVIDER=Wasabi",
                                "RCLONE_CONFIG_STV_ACCESS_KEY_ID=AK", "RCLONE_CONFIG_STV_SECRET_ACCESS_KEY=SK",
                                "RCLONE_CONFIG_STV_SESSION_TOKEN=", "RCLONE_CONFIG_STV_ENDPOINT=https://s3.example",
                                "RCLONE_CONFIG_STV_REGION=", "RCLONE_CONFIG_STV_NO_CHECK_BUCKET=true",
                                "RCLONE_CONFIG_STV_CHUNK_SIZE=50M", "RCLONE_CONFIG_STV_UPLOAD_CUTOFF=50M",
                                "RCLONE_CONFIG_STV_UPLOAD_CONCURRENCY=" + parts));
  EXPECT_NE(std::find(env.begin(), env.end() - 11, "STV_ENV_PROBE=kept"), env.end() - 11);
  // C's getenv takes the first entry of a name: the inherited one must be gone.
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.rfind("RCLONE_CONFIG_STV_REGION=", 0) == 0; }),
            1);
  // The user's AWS settings would change how the remote is reached (a CA bundle breaks it).
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("AWS_", 0) == 0; }), 0);
}

// Provider names are compared with their case: "Wasabi" goes without path style, but "wasabi" gets
// it like any unknown name.
TEST(EngineEnv, PathStyleForEveryProviderButWasabiAndAWS) {
  struct Case {
    const char* provider;
    bool pathStyle;
  };
  const Case cases[] = {{"Wasabi", false}, {"AWS", false},  {"wasabi", true}, {"aws", true},
                        {"Other", true},   {"Minio", true}, {"", true}};
  for (const auto& c : cases) {
    stv::Storage s;
    s.Provider = c.provider;
    auto env = stv::engineEnv(s);
    // Where the entry is due it comes last, and where it is not it must be missing altogether, so
    // both its place and its presence are checked.
    bool last = env.back() == "RCLONE_CONFIG_STV_FORCE_PATH_STYLE=true";
    bool anywhere = std::find(env.begin(), env.end(), "RCLONE_CONFIG_STV_FORCE_PATH_STYLE=true") != env.end();
    EXPECT_EQ(last, c.pathStyle) << c.provider;
    EXPECT_EQ(anywhere, c.pathStyle) << c.provider;
  }
}

TEST(EngineEnv, LaterEntryReplacesEveryEarlierOneOfTheSameName) {
  // The whole name up to "=" decides: both A entries and the bare "A" go, AB stays. The new entry
  // is added at the end and not in the place of an old one.
  std::vector<std::string> env{"A=1", "AB=2", "A=3", "A", "B=4"};
  stv::setEnvEntry(env, "A=new");
  EXPECT_THAT(env, ElementsAre("AB=2", "B=4", "A=new"));
}

TEST(RemotePath, TrimsTheKeyButNotTheArea) {
  stv::Storage s;
  s.Bucket = "bkt";
  s.Prefix = "org/pc";
  // Slashes are cut from both ends of the key but kept inside it. With nothing left of the key,
  // the path is the area itself with its closing slash.
  const std::pair<const char*, const char*> cases[] = {
      {"", "stv:bkt/org/pc/"},
      {"/", "stv:bkt/org/pc/"},
      {"data/", "stv:bkt/org/pc/data"},
      {"//data/k1/sub//", "stv:bkt/org/pc/data/k1/sub"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(stv::remotePath(s, key), want) << key;
}
