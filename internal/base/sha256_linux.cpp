/*
 * Computes SHA-256 and HMAC-SHA-256 through OpenSSL, as raw bytes. The one-shot functions throw
 * when OpenSSL reports failure or a length other than 32. The incremental class prepares its
 * context in the constructor, feeds it through add and ends it in finish.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "base/sha256.hpp"
#include "base/sha256_digest.hpp"

namespace stv {

namespace sha256_bytes {

Digest hmacSha256(std::string_view key, std::string_view data) {
  Digest digest{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), digest.data(), &len) ||
      len != digest.size()) {
    throw std::runtime_error("HMAC-SHA-256 is not available");
  }
  return digest;
}

Digest sha256(std::string_view data) {
  Digest digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len != digest.size()) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return digest;
}

}  // namespace sha256_bytes

// Owns the OpenSSL context; EVP_MD_CTX_free accepts the null left by a failed allocation.
struct Sha256::Impl {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  // A throw here still frees the context, because impl_ is already constructed.
  if (!impl_->md || EVP_DigestInit_ex(impl_->md, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

// Defined where Impl is complete, as unique_ptr needs in order to delete it.
Sha256::~Sha256() = default;

void Sha256::add(std::string_view data) { EVP_DigestUpdate(impl_->md, data.data(), data.size()); }

std::array<unsigned char, 32> Sha256::finish() {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->md, digest.data(), &len);
  return digest;
}

}  // namespace stv
