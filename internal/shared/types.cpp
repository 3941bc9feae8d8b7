/*
 * Ties the records exchanged with the server to their JSON names, and supplies and repairs the
 * backup settings. Each jsonFields() returns one table, built on its first call and kept until the
 * program ends, which pairs a JSON name with a pointer to a struct member. The names are the
 * contract with the server: a C++ member can be renamed freely, its quoted name cannot. Records
 * nest, so a change to one table also changes the records that contain it.
 */
#include "shared/types.hpp"

namespace stv {

using json::field;
using json::Omit;

const json::Fields<BackupConfig>& BackupConfig::jsonFields() {
  // The table holds member pointers, not values, so a single one serves all BackupConfig objects.
  static const json::Fields<BackupConfig> f{
      field("enabled", &BackupConfig::Enabled),          field("folders", &BackupConfig::Folders),
      field("excludes", &BackupConfig::Excludes),        field("mode", &BackupConfig::Mode),
      field("daily_time", &BackupConfig::DailyTime),     field("interval_hours", &BackupConfig::IntervalHours),
      field("bwlimit_kbps", &BackupConfig::BwLimitKbps), field("allow_local_restore", &BackupConfig::AllowLocalRestore),
  };
  return f;
}

// Members not set here keep the struct's initial values: disabled, no folders, no excludes, limit
// 0. The values set match the fallbacks in Normalize, so normalizing a default config changes
// nothing; keep the two in step.
BackupConfig DefaultConfig() {
  BackupConfig c;
  c.Mode = "daily";
  c.DailyTime = "13:00";
  c.IntervalHours = 6;
  return c;
}

// Accepts exactly HH:MM on a 24-hour clock: "09:05" passes, "9:05" fails on length and "24:00" on
// range.
static bool validDailyTime(const std::string& t) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The size test comes first because it makes indexes 0 to 4 valid for everything below.
  if (t.size() != 5 || t[2] != ':') return false;
  if (!digit(t[0]) || !digit(t[1]) || !digit(t[3]) || !digit(t[4])) return false;
  // The digit checks above keep both numbers within 0 to 99, so only the upper bounds remain to be
  // tested: "23:59" gives 2 * 10 + 3 = 23 and 5 * 10 + 9 = 59.
  int hours = (t[0] - '0') * 10 + (t[1] - '0');
  int minutes = (t[3] - '0') * 10 + (t[4] - '0');
  return hours <= 23 && minutes <= 59;
}

// Repairs each member on its own, whatever the mode, so a daily config also ends up with a valid
// interval and can be switched over. A second call changes nothing.
void BackupConfig::Normalize() {
  // The match is exact: an empty mode or "Interval" becomes "daily".
  if (Mode != "interval") Mode = "daily";
  if (!validDailyTime(DailyTime)) DailyTime = "13:00";
  // Zero is the struct's initial value, so it counts as not set and gets the default rather than
  // the nearest bound; only large values are clamped. 0 becomes 6, 200 becomes 168.
  if (IntervalHours < 1) IntervalHours = 6;
  if (IntervalHours > 168) IntervalHours = 168;
  if (BwLimitKbps < 0) BwLimitKbps = 0;
  // Folders and Excludes are always written as lists: std::vector has no absent state.
}

// The credentials are ordinary fields here, so anything encoded through this table contains them
// in the clear; keep such text out of logs and files.
const json::Fields<Storage>& Storage::jsonFields() {
  static const json::Fields<Storage> f{
      field("provider", &Storage::Provider),    field("endpoint", &Storage::Endpoint),
      field("region", &Storage::Region),        field("bucket", &Storage::Bucket),
      field("prefix", &Storage::Prefix),        field("access_key", &Storage::AccessKey),
      field("secret_key", &Storage::SecretKey), field("session_token", &Storage::SessionToken, Omit::WhenEmpty),
      field("expires_at", &Storage::ExpiresAt), field("read_only", &Storage::ReadOnly),
      field("versioned", &Storage::Versioned),
  };
  return f;
}

const json::Fields<RestoreVersion>& RestoreVersion::jsonFields() {
  static const json::Fields<RestoreVersion> f{
      field("key", &RestoreVersion::Key),
      field("at_ms", &RestoreVersion::AtMs),
      field("replace", &RestoreVersion::Replace),
  };
  return f;
}

// An unset Source or Version is an empty optional, and both are marked for omission. items has no
// such mark, so a request for one version still goes through with its empty list.
const json::Fields<RestoreParams>& RestoreParams::jsonFields() {
  static const json::Fields<RestoreParams> f{
      field("items", &RestoreParams::Items),
      field("dest", &RestoreParams::Dest),
      field("at", &RestoreParams::At),
      field("source", &RestoreParams::Source, Omit::WhenEmpty),
      field("version", &RestoreParams::Version, Omit::WhenEmpty),
  };
  return f;
}

}  // namespace stv

namespace stv {

using json::field;
using json::Omit;

// TotalFiles has no entry, so a decoded record keeps its initial 0. Adding one would also change
// each AgentState that carries progress.
const json::Fields<Progress>& Progress::jsonFields() {
  static const json::Fields<Progress> f{
      field("job_id", &Progress::JobID),    field("type", &Progress::Type),
      field("bytes", &Progress::Bytes),     field("total_bytes", &Progress::TotalBytes),
      field("files", &Progress::Files),     field("speed", &Progress::Speed),
      field("current", &Progress::Current), field("started_at", &Progress::StartedAt),
  };
  return f;
}

// stored_bytes is not marked for omission and starts at -1, which keeps a report that never set it
// distinct from one that stored 0 bytes.
const json::Fields<JobReport>& JobReport::jsonFields() {
  static const json::Fields<JobReport> f{
      field("id", &JobReport::ID),
      field("type", &JobReport::Type),
      field("trigger", &JobReport::Trigger),
      field("status", &JobReport::Status),
      field("command_id", &JobReport::CommandID, Omit::WhenEmpty),
      field("started_at", &JobReport::StartedAt),
      field("finished_at", &JobReport::FinishedAt),
      field("bytes", &JobReport::Bytes),
      field("files", &JobReport::Files),
      field("errors", &JobReport::Errors),
      field("message", &JobReport::Message),
      field("log", &JobReport::Log),
      field("stored_bytes", &JobReport::StoredBytes),
  };
  return f;
}

const json::Fields<Volume>& Volume::jsonFields() {
  static const json::Fields<Volume> f{
      field("path", &Volume::Path),   field("label", &Volume::Label), field("serial", &Volume::Serial, Omit::WhenEmpty),
      field("total", &Volume::Total), field("free", &Volume::Free),
  };
  return f;
}

// Only free and total are marked for omission; size is not, so an empty file still states its 0.
const json::Fields<DirEntry>& DirEntry::jsonFields() {
  static const json::Fields<DirEntry> f{
      field("name", &DirEntry::Name),
      field("path", &DirEntry::Path),
      field("dir", &DirEntry::Dir),
      field("size", &DirEntry::Size),
      field("free", &DirEntry::Free, Omit::WhenEmpty),
      field("total", &DirEntry::Total, Omit::WhenEmpty),
  };
  return f;
}

const json::Fields<ListDirResult>& ListDirResult::jsonFields() {
  static const json::Fields<ListDirResult> f{
      field("req_id", &ListDirResult::ReqID),
      field("path", &ListDirResult::Path),
      field("parent", &ListDirResult::Parent),
      field("entries", &ListDirResult::Entries),
      field("error", &ListDirResult::Error, Omit::WhenEmpty),
  };
  return f;
}

const json::Fields<SystemInfo>& SystemInfo::jsonFields() {
  static const json::Fields<SystemInfo> f{
      field("os_name", &SystemInfo::OSName), field("os_version", &SystemInfo::OSVersion),
      field("model", &SystemInfo::Model),    field("cpu", &SystemInfo::CPU),
      field("ram", &SystemInfo::RAM),        field("macs", &SystemInfo::MACs),
  };
  return f;
}

// progress and system are optionals in the struct, so "none" differs from a record full of zeros.
// next_run and pending_open are plain numbers without an omission mark.
const json::Fields<AgentState>& AgentState::jsonFields() {
  static const json::Fields<AgentState> f{
      field("hostname", &AgentState::Hostname),
      field("os", &AgentState::OS),
      field("arch", &AgentState::Arch),
      field("version", &AgentState::Version),
      field("username", &AgentState::Username),
      field("volumes", &AgentState::Volumes),
      field("progress", &AgentState::Progress, Omit::WhenEmpty),
      field("next_run", &AgentState::NextRun),
      field("pending_open", &AgentState::PendingOpen),
      field("notes", &AgentState::Notes, Omit::WhenEmpty),
      field("hardware_id", &AgentState::HardwareID, Omit::WhenEmpty),
      field("system", &AgentState::System, Omit::WhenEmpty),
      field("folder_volumes", &AgentState::FolderVolumes, Omit::WhenEmpty),
  };
  return f;
}

// Carries the same AgentState as a poll, so a field added there appears in both requests.
const json::Fields<EnrollReq>& EnrollReq::jsonFields() {
  static const json::Fields<EnrollReq> f{field("code", &EnrollReq::Code), field("state", &EnrollReq::State)};
  return f;
}

const json::Fields<EnrollResp>& EnrollResp::jsonFields() {
  static const json::Fields<EnrollResp> f{field("computer_id", &EnrollResp::ComputerID),
                                          field("secret", &EnrollResp::Secret)};
  return f;
}

const json::Fields<PollReq>& PollReq::jsonFields() {
  static const json::Fields<PollReq> f{
      field("state", &PollReq::State),
      field("config_rev", &PollReq::ConfigRev),
      field("wait", &PollReq::Wait),
      field("need_creds", &PollReq::NeedCreds),
      field("received_commands", &PollReq::ReceivedCommands, json::Omit::WhenEmpty),
  };
  return f;
}

// Params stays an undecoded json::Value because its shape depends on Type. Decoding a Command
// therefore says nothing about whether its parameters fit; that shows only when they are decoded
// into a record such as RestoreParams or ListDirParams.
const json::Fields<Command>& Command::jsonFields() {
  static const json::Fields<Command> f{
      field("id", &Command::ID),
      field("type", &Command::Type),
      field("params", &Command::Params, Omit::WhenEmpty),
  };
  return f;
}

// Config and Storage are optionals, so an answer without them can be told from one with default
// values. The table does not repair what it reads: call Normalize on a received Config before
// relying on its schedule.
const json::Fields<PollResp>& PollResp::jsonFields() {
  static const json::Fields<PollResp> f{
      field("config_rev", &PollResp::ConfigRev),
      field("config", &PollResp::Config, Omit::WhenEmpty),
      field("storage", &PollResp::Storage, Omit::WhenEmpty),
      field("blocked", &PollResp::Blocked, Omit::WhenEmpty),
      field("blocked_text", &PollResp::BlockedText, Omit::WhenEmpty),
      field("commands", &PollResp::Commands),
      field("computer_name", &PollResp::ComputerName),
      field("org_name", &PollResp::OrgName),
      field("place", &PollResp::Place),
      field("folder_volumes", &PollResp::FolderVolumes, Omit::WhenEmpty),
      field("prefix", &PollResp::Prefix),
  };
  return f;
}

const json::Fields<ListDirParams>& ListDirParams::jsonFields() {
  static const json::Fields<ListDirParams> f{field("req_id", &ListDirParams::ReqID),
                                             field("path", &ListDirParams::Path)};
  return f;
}

const json::Fields<UpdateInfo>& UpdateInfo::jsonFields() {
  static const json::Fields<UpdateInfo> f{
      field("version", &UpdateInfo::Version),
      field("url", &UpdateInfo::URL),
      field("sha256", &UpdateInfo::SHA256),
  };
  return f;
}

// No BackupConfig field is marked for omission, so the settings travel as a complete set rather
// than as changes.
const json::Fields<ConfigReq>& ConfigReq::jsonFields() {
  static const json::Fields<ConfigReq> f{field("config", &ConfigReq::Config)};
  return f;
}

const json::Fields<ConfigResp>& ConfigResp::jsonFields() {
  static const json::Fields<ConfigResp> f{field("config_rev", &ConfigResp::ConfigRev)};
  return f;
}

}  // namespace stv
