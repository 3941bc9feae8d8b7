#pragma once
// What the development server keeps: connection codes, computers with their settings, queued
// commands, folder listings and job reports, and the update offer. Stored as one JSON document.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "shared/types.hpp"

namespace stv::dev {

struct CodeRecord {
  std::string Code;
  std::string Name;  // the computer name to give; empty: the agent's host name
  std::int64_t CreatedAt = 0;
  std::string UsedBy;  // computer id once used
  std::int64_t UsedAt = 0;
  static const json::Fields<CodeRecord>& jsonFields();
};

// One list_dir request sent to a computer, and its answer once it arrived.
struct ListingRecord {
  std::string ReqID;
  std::string Path;
  std::int64_t AskedAt = 0;
  std::optional<ListDirResult> Result;
  static const json::Fields<ListingRecord>& jsonFields();
};

struct ComputerRecord {
  std::string ID;
  std::string SecretHash;  // SHA-256 of the secret: the secret itself is never stored
  std::string Name;
  std::int64_t EnrolledAt = 0;
  std::int64_t LastSeen = 0;
  AgentState State;
  BackupConfig Config;
  std::int64_t ConfigRev = 0;
  std::string Place;
  std::map<std::string, std::string> FolderVolumes;
  std::string Blocked;
  std::string BlockedText;
  bool Removed = false;
  std::vector<Command> Queue;
  std::vector<ListingRecord> Listings;
  std::vector<JobReport> Jobs;  // in arrival order
  static const json::Fields<ComputerRecord>& jsonFields();
};

struct UpdateOffer {
  std::string Version;
  std::string SHA256;
  std::string URL;  // empty: this server's own download address
  static const json::Fields<UpdateOffer>& jsonFields();
};

struct DataFile {
  std::vector<CodeRecord> Codes;
  std::vector<ComputerRecord> Computers;
  UpdateOffer Update;
  static const json::Fields<DataFile>& jsonFields();
};

// A computer as the admin API shows it.
struct ComputerView {
  std::string ID;
  std::string Name;
  std::int64_t EnrolledAt = 0;
  std::int64_t LastSeen = 0;
  bool Online = false;
  std::int64_t ConfigRev = 0;
  BackupConfig Config;
  std::string Place;
  std::string Prefix;
  std::map<std::string, std::string> FolderVolumes;
  std::string Blocked;
  std::string BlockedText;
  std::int64_t QueuedCommands = 0;
  AgentState State;
  std::vector<JobReport> LastJobs;  // newest first
  static const json::Fields<ComputerView>& jsonFields();
};

}  // namespace stv::dev
