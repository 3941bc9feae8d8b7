/*
 * Checks how the shared settings, storage and restore structures are repaired and turned into and
 * out of JSON. Decoding returns a value that tests true on failure, hence the ASSERT_FALSE around
 * each call, and Normalize is a separate step after it. Expected JSON is mostly compared as whole
 * text, so a change in member order or in which empty members are written fails here.
 */
#include "shared/types.hpp"

#include <gtest/gtest.h>

using stv::BackupConfig;

TEST(BackupConfig, NormalizeRepairsEachFieldByTheRules) {
  struct Case {
    std::string mode, time;
    std::int64_t hours, bw;
    std::string wantMode, wantTime;
    std::int64_t wantHours, wantBw;
  };
  // Each field is repaired on its own. 169 hours is cut to 168, while 0 and -5 become the default
  // 6 rather than the nearest valid value. Modes must match exactly, so a capital letter or a
  // leading blank gives daily.
  const Case cases[] = {
      {"interval", "00:00", 1, 0, "interval", "00:00", 1, 0},
      {"Interval", "23:59", 168, 5, "daily", "23:59", 168, 5},
      {"", "07:05", 0, -1, "daily", "07:05", 6, 0},
      {"weekly", "24:00", -5, 0, "daily", "13:00", 6, 0},
      {" interval", "12:60", 169, 0, "daily", "13:00", 168, 0},
      {"daily", "7:30", 1000, 0, "daily", "13:00", 168, 0},
      {"daily", "07:5", 6, 0, "daily", "13:00", 6, 0},
      {"daily", "07-30", 6, 0, "daily", "13:00", 6, 0},
      {"daily", "0a:30", 6, 0, "daily", "13:00", 6, 0},
      {"daily", " 7:30", 6, 0, "daily", "13:00", 6, 0},
  };
  for (const auto& c : cases) {
    BackupConfig cfg = stv::DefaultConfig();
    cfg.Mode = c.mode;
    cfg.DailyTime = c.time;
    cfg.IntervalHours = c.hours;
    cfg.BwLimitKbps = c.bw;
    cfg.Normalize();
    EXPECT_EQ(cfg.Mode, c.wantMode) << c.mode;
    EXPECT_EQ(cfg.DailyTime, c.wantTime) << c.time;
    EXPECT_EQ(cfg.IntervalHours, c.wantHours) << c.hours;
    EXPECT_EQ(cfg.BwLimitKbps, c.wantBw) << c.bw;
  }
}

TEST(BackupConfig, EmptyObjectNormalisesToDefaultsAndListsAreWrittenAsArrays) {
  BackupConfig fresh;
  ASSERT_FALSE(stv::json::decode("{}", fresh));
  fresh.Normalize();
  EXPECT_EQ(stv::json::encode(fresh), stv::json::encode(stv::DefaultConfig()));
  EXPECT_EQ(
      stv::json::encode(fresh),
      R"({"enabled":false,"folders":[],"excludes":[],"mode":"daily","daily_time":"13:00","interval_hours":6,"bwlimit_kbps":0,"allow_local_restore":false})");

  BackupConfig withNull = stv::DefaultConfig();
  // A null list is accepted by the decoder and leaves the list empty.
  ASSERT_FALSE(stv::json::decode(R"({"enabled":true,"folders":null})", withNull));
  withNull.Normalize();
  EXPECT_TRUE(withNull.Enabled);  // enabled without folders stays as it is
  EXPECT_TRUE(withNull.Folders.empty());
}

TEST(Storage, SessionTokenLeftOutWhenEmpty) {
  stv::Storage s;
  s.Bucket = "b";
  EXPECT_EQ(
      stv::json::encode(s),
      R"({"provider":"","endpoint":"","region":"","bucket":"b","prefix":"","access_key":"","secret_key":"","expires_at":0,"read_only":false,"versioned":false})");
  s.SessionToken = "tok";
  EXPECT_NE(stv::json::encode(s).find(R"("secret_key":"","session_token":"tok","expires_at")"), std::string::npos);
  stv::Storage back;
  // Keys match without regard to case, so Bucket and EXPIRES_AT fill bucket and expires_at.
  ASSERT_FALSE(stv::json::decode(R"({"Bucket":"x","EXPIRES_AT":5,"versioned":true})", back));
  EXPECT_EQ(back.Bucket, "x");
  EXPECT_EQ(back.ExpiresAt, 5);
  EXPECT_TRUE(back.Versioned);
  EXPECT_EQ(back.SessionToken, "");
}

TEST(RestoreParams, SourceOnlyWhenPresentAndNullItemsReadEmpty) {
  stv::RestoreParams p;
  p.Items = {"data/k/a.txt"};
  EXPECT_EQ(stv::json::encode(p), R"({"items":["data/k/a.txt"],"dest":"","at":0})");
  stv::RestoreParams fromServer;
  ASSERT_FALSE(stv::json::decode(R"({"items":null,"dest":"/tmp/x","at":12})", fromServer));
  EXPECT_TRUE(fromServer.Items.empty());
  EXPECT_FALSE(fromServer.Source);
  stv::RestoreParams withSource;
  ASSERT_FALSE(stv::json::decode(R"({"items":["data/a/"],"source":{"bucket":"other","secret_key":"s"}})", withSource));
  ASSERT_TRUE(withSource.Source);
  EXPECT_EQ(withSource.Source->Bucket, "other");
  // A partial source object is enough to set Source; its missing provider is then written as empty
  // text.
  EXPECT_NE(stv::json::encode(withSource).find(R"("source":{"provider":"")"), std::string::npos);
}
