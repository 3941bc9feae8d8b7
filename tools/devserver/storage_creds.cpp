/*
 * Fills in one computer's storage credentials from the server's settings and decides when a poll
 * answer should carry new ones.
 */
#include "devserver/storage_creds.hpp"

namespace stv::dev {

std::string prefixFor(const std::string& computerID) { return "computers/" + computerID; }

Storage issueCreds(const StorageSettings& s, const std::string& computerID, std::int64_t now) {
  Storage c;
  c.Provider = s.Provider;
  c.Endpoint = s.Endpoint;
  c.Region = s.Region;
  c.Bucket = s.Bucket;
  c.Prefix = prefixFor(computerID);
  c.AccessKey = s.AccessKey;
  c.SecretKey = s.SecretKey;
  c.ExpiresAt = now + s.LifetimeSeconds;
  c.ReadOnly = s.ReadOnly;
  c.Versioned = s.Versioned;
  return c;
}

bool credsDue(const StorageSettings& s, bool asked, std::optional<std::int64_t> issuedExpiry, std::int64_t now) {
  if (!s.configured()) return false;
  if (asked || !issuedExpiry) return true;
  // With a lifetime of 43200 seconds, renewal starts below 21600 left; an expiry already past
  // gives a negative difference and is due too.
  return *issuedExpiry - now < s.LifetimeSeconds / 2;
}

}  // namespace stv::dev
