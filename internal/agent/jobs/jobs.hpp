#pragma once
// One request for the job worker, and job identifiers.
#include <memory>
#include <string>

#include "shared/types.hpp"

namespace stv {

struct jobReq {
  std::string typ;                               // "backup" or "restore"
  std::string trigger;                           // "schedule", "retry", "manual" or "admin"
  std::string commandID;                         // the server command that asked for the job, or empty
  std::shared_ptr<const RestoreParams> restore;  // none for backups
};

// 20 lowercase hex digits from the cryptographic random source.
std::string newJobID();

}  // namespace stv
