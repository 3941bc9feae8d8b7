/*
 * Formats the platform half's 32-byte digests as hex, for one-shot hashing, HMAC and the
 * incremental class alike.
 */
#include "base/sha256.hpp"

#include "base/sha256_digest.hpp"
#include "base/text.hpp"

namespace stv {

namespace {

std::string hexOfDigest(const sha256_bytes::Digest& d) { return lowerHex(d.data(), d.size()); }

}  // namespace

std::string sha256Hex(std::string_view data) { return hexOfDigest(sha256_bytes::sha256(data)); }

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
  return hexOfDigest(sha256_bytes::hmacSha256(key, data));
}

// finish() finalises the running hash, so call this once per object.
std::string Sha256::hex() { return hexOfDigest(finish()); }

}  // namespace stv
