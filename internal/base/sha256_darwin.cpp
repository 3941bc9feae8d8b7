// A Mac ships no OpenSSL for programs to link: SHA-256 comes from CommonCrypto (libSystem). HMAC is
// RFC 2104 over that SHA-256, since CommonHMAC.h is missing from the SDK headers the cross build
// has; the known answers of RFC 4231 in the unit tests check it.
#include <CommonCrypto/CommonDigest.h>

#include <algorithm>
#include <cstddef>
#include <limits>

#include "base/sha256.hpp"
#include "base/sha256_digest.hpp"

namespace stv {

namespace {

// CommonCrypto takes lengths as 32 bits: longer input goes in pieces.
void addTo(CC_SHA256_CTX& ctx, std::string_view data) {
  constexpr std::size_t kMost = std::numeric_limits<CC_LONG>::max();
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kMost);
    CC_SHA256_Update(&ctx, data.data(), static_cast<CC_LONG>(n));
    data.remove_prefix(n);
  }
}

sha256_bytes::Digest finishOf(CC_SHA256_CTX& ctx) {
  sha256_bytes::Digest digest{};
  CC_SHA256_Final(digest.data(), &ctx);
  return digest;
}

// Key material left on the stack is cleared; a volatile store is not optimised away.
void wipe(unsigned char* p, std::size_t n) {
  volatile unsigned char* v = p;
  while (n--) *v++ = 0;
}

std::string_view bytesOf(const unsigned char* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace

namespace sha256_bytes {

Digest sha256(std::string_view data) {
  CC_SHA256_CTX ctx;
  CC_SHA256_Init(&ctx);
  addTo(ctx, data);
  return finishOf(ctx);
}

Digest hmacSha256(std::string_view key, std::string_view data) {
  constexpr std::size_t kBlock = CC_SHA256_BLOCK_BYTES;
  unsigned char block[kBlock] = {};
  // A key longer than a block is its digest.
  if (key.size() > kBlock) {
    Digest k = sha256(key);
    std::copy(k.begin(), k.end(), block);
    wipe(k.data(), k.size());
  } else {
    std::copy(key.begin(), key.end(), block);
  }
  unsigned char pad[kBlock];
  CC_SHA256_CTX inner, outer;
  for (std::size_t i = 0; i < kBlock; i++) pad[i] = block[i] ^ 0x36;
  CC_SHA256_Init(&inner);
  addTo(inner, bytesOf(pad, kBlock));
  addTo(inner, data);
  Digest innerDigest = finishOf(inner);
  for (std::size_t i = 0; i < kBlock; i++) pad[i] = block[i] ^ 0x5c;
  CC_SHA256_Init(&outer);
  addTo(outer, bytesOf(pad, kBlock));
  addTo(outer, bytesOf(innerDigest.data(), innerDigest.size()));
  wipe(block, kBlock);
  wipe(pad, kBlock);
  return finishOf(outer);
}

}  // namespace sha256_bytes

struct Sha256::Impl {
  CC_SHA256_CTX ctx;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { CC_SHA256_Init(&impl_->ctx); }

Sha256::~Sha256() = default;

void Sha256::add(std::string_view data) { addTo(impl_->ctx, data); }

std::array<unsigned char, 32> Sha256::finish() { return finishOf(impl_->ctx); }

}  // namespace stv
