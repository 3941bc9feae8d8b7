#pragma once
// Temporary storage credentials handed to computers: one S3 endpoint and bucket, a prefix per
// computer, keys from the server's environment and an expiry a set lifetime ahead.
#include <cstdint>
#include <optional>
#include <string>

#include "shared/types.hpp"

namespace stv::dev {

struct StorageSettings {
  std::string Provider = "Other";
  std::string Endpoint;
  std::string Region = "us-east-1";
  std::string Bucket;
  std::string AccessKey;
  std::string SecretKey;
  std::int64_t LifetimeSeconds = 12 * 3600;
  bool ReadOnly = false;
  bool Versioned = false;

  bool configured() const { return !Endpoint.empty() && !Bucket.empty(); }
};

// The key prefix under which a computer's backup lies.
std::string prefixFor(const std::string& computerID);

Storage issueCreds(const StorageSettings& s, const std::string& computerID, std::int64_t now);

// Whether a poll answer carries credentials: when asked for, when none were handed out yet, or
// when those handed out have less than half their lifetime left.
bool credsDue(const StorageSettings& s, bool asked, std::optional<std::int64_t> issuedExpiry, std::int64_t now);

}  // namespace stv::dev
