#pragma once
// A real S3 API server (s3rver, with the project's listing fix) on a free loopback port,
// holding one bucket, for as long as the object lives; a versioned one keeps every version of
// every key in that bucket (tests/node/s3rver-versioning.js).
#include <memory>
#include <string>
#include <thread>

#include "base/subprocess.hpp"
#include "shared/types.hpp"
#include "temp_dir.hpp"

namespace stv::test {

class S3Server {
 public:
  enum class Versions { None, Kept };
  explicit S3Server(std::string bucket = "stv-test", Versions versions = Versions::None);
  ~S3Server();
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& bucket() const { return bucket_; }
  bool versioned() const { return versions_ == Versions::Kept; }
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";
  // Credentials for the bucket's area under prefix, as the management server would hand them out.
  Storage storage(std::string prefix) const {
    Storage s;
    s.Provider = "Other";
    s.Endpoint = endpoint();
    s.Region = "us-east-1";
    s.Bucket = bucket_;
    s.Prefix = std::move(prefix);
    s.AccessKey = kAccessKey;
    s.SecretKey = kSecretKey;
    s.Versioned = versioned();
    return s;
  }
  // Where s3rver keeps the bucket's objects on disk.
  std::string storageDir() const { return data_.path(); }
  void stop();
  // Starts it again on the same port and stored objects.
  void start();

 private:
  std::string bucket_;
  Versions versions_;
  TempDir data_;
  std::unique_ptr<Subprocess> proc_;
  std::thread drain_;
  int port_ = 0;
};

}  // namespace stv::test
