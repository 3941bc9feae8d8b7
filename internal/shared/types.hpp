#pragma once
// Records exchanged with the management server, and the backup settings.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace stv {

// A default-constructed one is not yet a usable schedule: Mode and DailyTime are empty and
// IntervalHours is 0. Start from DefaultConfig, or call Normalize after filling it from outside.
struct BackupConfig {
  bool Enabled = false;
  std::vector<std::string> Folders;
  std::vector<std::string> Excludes;
  // "daily" or "interval" after Normalize.
  std::string Mode;
  // Hours and minutes as "13:00", on a 24-hour clock with two digits each.
  std::string DailyTime;
  // From 1 to 168 after Normalize.
  std::int64_t IntervalHours = 0;
  // Never negative after Normalize.
  std::int64_t BwLimitKbps = 0;
  bool AllowLocalRestore = false;

  // Repairs the record in place so that it always describes a usable schedule.
  void Normalize();
  static const json::Fields<BackupConfig>& jsonFields();
};

BackupConfig DefaultConfig();

// A computer's place in cloud storage with temporary credentials; held in memory only.
struct Storage {
  std::string Provider;
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  std::string Prefix;
  std::string AccessKey;
  std::string SecretKey;
  std::string SessionToken;
  std::int64_t ExpiresAt = 0;
  bool ReadOnly = false;
  bool Versioned = false;

  static const json::Fields<Storage>& jsonFields();
};

// One earlier version of one file, restored beside it, into a folder, or in its place.
struct RestoreVersion {
  std::string Key;        // the file's backup key
  std::int64_t AtMs = 0;  // the moment the storage took the version in, Unix milliseconds
  bool Replace = false;   // in place of the file of that name; otherwise under a name of its own
  static const json::Fields<RestoreVersion>& jsonFields();
};

struct RestoreParams {
  std::vector<std::string> Items;
  std::string Dest;
  std::int64_t At = 0;
  std::optional<Storage> Source;
  // A version of one file, with no Items: an agent that knows no versions finds the request incomplete
  // rather than restoring the latest copy in its place.
  std::optional<RestoreVersion> Version;

  static const json::Fields<RestoreParams>& jsonFields();
};

}  // namespace stv

namespace stv {

// The running job's progress.
struct Progress {
  std::string JobID;
  std::string Type;
  std::int64_t Bytes = 0;
  std::int64_t TotalBytes = 0;
  std::int64_t Files = 0;
  double Speed = 0;
  std::string Current;
  std::int64_t StartedAt = 0;
  // Files the engine has found to copy so far, 0 while unknown; shown in the window only, the
  // server's record has no member for it.
  std::int64_t TotalFiles = 0;
  static const json::Fields<Progress>& jsonFields();
};

// One job as reported to the server.
struct JobReport {
  std::string ID;
  std::string Type;
  std::string Trigger;
  std::string Status;
  std::string CommandID;
  std::int64_t StartedAt = 0;
  std::int64_t FinishedAt = 0;
  std::int64_t Bytes = 0;
  std::int64_t Files = 0;
  std::int64_t Errors = 0;
  std::string Message;
  std::string Log;
  // -1 until set, since 0 is a possible amount.
  std::int64_t StoredBytes = -1;
  static const json::Fields<JobReport>& jsonFields();
};

struct Volume {
  std::string Path;
  std::string Label;
  std::string Serial;
  std::int64_t Total = 0;
  std::int64_t Free = 0;
  static const json::Fields<Volume>& jsonFields();
};

struct DirEntry {
  std::string Name;
  std::string Path;
  bool Dir = false;
  std::int64_t Size = 0;
  std::int64_t Free = 0;
  std::int64_t Total = 0;
  static const json::Fields<DirEntry>& jsonFields();
};

struct ListDirResult {
  std::string ReqID;
  std::string Path;
  std::string Parent;
  std::vector<DirEntry> Entries;
  std::string Error;
  static const json::Fields<ListDirResult>& jsonFields();
};

struct SystemInfo {
  std::string OSName;
  std::string OSVersion;
  std::string Model;
  std::string CPU;
  std::int64_t RAM = 0;
  std::vector<std::string> MACs;
  static const json::Fields<SystemInfo>& jsonFields();
};

// The agent's self-description, sent with enrolment and every poll.
struct AgentState {
  std::string Hostname;
  std::string OS;
  std::string Arch;
  std::string Version;
  std::string Username;
  std::vector<Volume> Volumes;
  // The stv:: is required: the member has the type's name, and inside the struct the plain name
  // would then refer to the member.
  std::optional<stv::Progress> Progress;
  std::int64_t NextRun = 0;
  std::int64_t PendingOpen = 0;
  std::vector<std::string> Notes;
  std::string HardwareID;
  std::optional<SystemInfo> System;
  // A map keeps its keys sorted and unique, so one key cannot hold two values.
  std::map<std::string, std::string> FolderVolumes;
  static const json::Fields<AgentState>& jsonFields();
};

struct EnrollReq {
  std::string Code;
  stv::AgentState State;
  static const json::Fields<EnrollReq>& jsonFields();
};

struct EnrollResp {
  std::string ComputerID;
  std::string Secret;
  static const json::Fields<EnrollResp>& jsonFields();
};

struct PollReq {
  stv::AgentState State;
  std::int64_t ConfigRev = 0;
  bool Wait = false;
  bool NeedCreds = false;
  // The newest command ids this agent has taken, so that the server drops them; absent from an
  // agent that takes each command once it is in an answer.
  std::optional<std::vector<std::string>> ReceivedCommands;
  static const json::Fields<PollReq>& jsonFields();
};

struct Command {
  std::string ID;
  std::string Type;
  json::Value Params;  // decoded according to Type
  static const json::Fields<Command>& jsonFields();
};

struct PollResp {
  std::int64_t ConfigRev = 0;
  // Test before use: dereferencing an empty optional is undefined.
  std::optional<BackupConfig> Config;
  // Qualified because the member hides the type, as with Progress in AgentState.
  std::optional<stv::Storage> Storage;
  std::string Blocked;
  std::string BlockedText;
  std::vector<Command> Commands;
  std::string ComputerName;
  std::string OrgName;
  std::string Place;
  std::map<std::string, std::string> FolderVolumes;
  std::string Prefix;
  static const json::Fields<PollResp>& jsonFields();
};

struct ListDirParams {
  std::string ReqID;
  std::string Path;
  static const json::Fields<ListDirParams>& jsonFields();
};

struct UpdateInfo {
  std::string Version;
  std::string URL;
  std::string SHA256;
  static const json::Fields<UpdateInfo>& jsonFields();
};

// Wraps a whole BackupConfig, not a set of changes: a member left at its default travels as that
// default.
struct ConfigReq {
  BackupConfig Config;
  static const json::Fields<ConfigReq>& jsonFields();
};

struct ConfigResp {
  std::int64_t ConfigRev = 0;
  static const json::Fields<ConfigResp>& jsonFields();
};

}  // namespace stv
