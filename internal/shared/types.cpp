#include "shared/types.hpp"

namespace stv {

using json::field;
using json::Omit;

const json::Fields<BackupConfig>& BackupConfig::jsonFields() {
  static const json::Fields<BackupConfig> f{
      field("enabled", &BackupConfig::Enabled),
      field("folders", &BackupConfig::Folders),
      field("excludes", &BackupConfig::Excludes),
      field("mode", &BackupConfig::Mode),
      field("daily_time", &BackupConfig::DailyTime),
      field("interval_hours", &BackupConfig::IntervalHours),
      field("bwlimit_kbps", &BackupConfig::BwLimitKbps),
      field("allow_local_restore", &BackupConfig::AllowLocalRestore),
  };
  return f;
}

BackupConfig DefaultConfig() {
  BackupConfig c;
  c.Mode = "daily";
  c.DailyTime = "13:00";
  c.IntervalHours = 6;
  return c;
}

static bool validDailyTime(const std::string& t) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (t.size() != 5 || t[2] != ':') return false;
  if (!digit(t[0]) || !digit(t[1]) || !digit(t[3]) || !digit(t[4])) return false;
  int hours = (t[0] - '0') * 10 + (t[1] - '0');
  int minutes = (t[3] - '0') * 10 + (t[4] - '0');
  return hours <= 23 && minutes <= 59;
}

void BackupConfig::Normalize() {
  if (Mode != "interval") Mode = "daily";
  if (!validDailyTime(DailyTime)) DailyTime = "13:00";
  if (IntervalHours < 1) IntervalHours = 6;
  if (IntervalHours > 168) IntervalHours = 168;
  if (BwLimitKbps < 0) BwLimitKbps = 0;
  // Folders and Excludes are always written as lists: std::vector has no absent state.
}

const json::Fields<Storage>& Storage::jsonFields() {
  static const json::Fields<Storage> f{
      field("provider", &Storage::Provider),
      field("endpoint", &Storage::Endpoint),
      field("region", &Storage::Region),
      field("bucket", &Storage::Bucket),
      field("prefix", &Storage::Prefix),
      field("access_key", &Storage::AccessKey),
      field("secret_key", &Storage::SecretKey),
      field("session_token", &Storage::SessionToken, Omit::WhenEmpty),
      field("expires_at", &Storage::ExpiresAt),
      field("read_only", &Storage::ReadOnly),
      field("versioned", &Storage::Versioned),
  };
  return f;
}

const json::Fields<RestoreParams>& RestoreParams::jsonFields() {
  static const json::Fields<RestoreParams> f{
      field("items", &RestoreParams::Items),
      field("dest", &RestoreParams::Dest),
      field("at", &RestoreParams::At),
      field("source", &RestoreParams::Source, Omit::WhenEmpty),
  };
  return f;
}

}  // namespace stv
