/*
 * Computes SHA-256 digests and HMACs with OpenSSL and returns them as lowercase hex, 64 digits for
 * the 32 bytes. Data comes in one call or, through a Sha256 object, in pieces: the constructor
 * starts the context, add feeds it and hex finishes it. An algorithm that cannot be set up is
 * reported by an exception.
 */
#include "base/sha256.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace stv {

namespace {

std::string hexOf(const unsigned char* digest, unsigned int len) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; i++) {
    // The high half goes first, so byte 0x0A gives "0a", leading zero included.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

}  // namespace

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), digest, &len)) {
    throw std::runtime_error("HMAC-SHA-256 is not available");
  }
  return hexOf(digest, len);
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return hexOf(digest, len);
}

struct Sha256::Impl {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Freeing a null context does nothing, so this also holds when allocation failed and the
  // constructor throws.
  ~Impl() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (!impl_->md || EVP_DigestInit_ex(impl_->md, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() = default;

void Sha256::add(std::string_view data) { EVP_DigestUpdate(impl_->md, data.data(), data.size()); }

// Finishing ends the context, so call this once, after the last add.
std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->md, digest, &len);
  return hexOf(digest, len);
}

}  // namespace stv
