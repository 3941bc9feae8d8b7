#pragma once
// One request for the job worker, the words that name jobs, and job identifiers.
#include <memory>
#include <string>
#include <string_view>

#include "shared/types.hpp"

namespace stv {

// Inside the agent a job's kind, what started it and how it ended are these values; their words are
// written only into the records for the server, the state file and the window.
enum class JobKind { Backup, Restore };
enum class Trigger { Schedule, Retry, Manual, Admin, Queue };
enum class Outcome { Success, Warning, Failed, Cancelled };

// The protocol's words: "backup", "restore"; "schedule", "retry", "manual", "admin", "queue";
// "success", "warning", "failed", "cancelled".
std::string_view kindName(JobKind k);
std::string_view triggerName(Trigger t);
std::string_view outcomeName(Outcome o);

struct jobReq {
  JobKind typ;
  Trigger trigger;
  std::string commandID;                         // the server command that asked for the job, or empty
  std::shared_ptr<const RestoreParams> restore;  // none for backups
};

// 20 lowercase hex digits from the cryptographic random source.
std::string newJobID();

}  // namespace stv
