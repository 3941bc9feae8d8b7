#pragma once
#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace stv {

// The SHA-256 digest of data as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);

// The HMAC-SHA-256 of data under key, as 64 lower-case hex digits.
std::string hmacSha256Hex(std::string_view key, std::string_view data);

// The same digest over data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::string_view data);
  // The digest as 64 lower-case hex digits; add may not be called afterwards.
  std::string hex();

 private:
  // The digest's bytes (the system's part; hex() formats them).
  std::array<unsigned char, 32> finish();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace stv
