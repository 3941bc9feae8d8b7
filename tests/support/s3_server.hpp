#pragma once
// A real S3 API server on free loopback ports, holding one bucket, for as long as the object lives:
// s3rver (with the project's listing fix), or Ceph's RGW on a one-node cluster of its own
// (tests/support/rgw-cluster) with a user and keys made for this server alone. A versioned one
// keeps every version of every key in that bucket (s3rver through tests/node/s3rver-versioning.js,
// RGW through the bucket's own versioning).
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/subprocess.hpp"
#include "shared/types.hpp"
#include "temp_dir.hpp"

namespace stv::test {

// This process's environment without AWS_CA_BUNDLE, which breaks every S3 command of the engine.
std::vector<std::string> engineSafeEnvironment();

class S3Server {
 public:
  enum class Versions { None, Kept };
  enum class Implementation { S3rver, Rgw };
  explicit S3Server(std::string bucket = "stv-test", Versions versions = Versions::None,
                    Implementation implementation = Implementation::S3rver);
  ~S3Server();
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& bucket() const { return bucket_; }
  bool versioned() const { return versions_ == Versions::Kept; }
  Implementation implementation() const { return implementation_; }
  // The engine's name for this server's dialect of S3.
  std::string provider() const { return implementation_ == Implementation::Rgw ? "Ceph" : "Other"; }
  const std::string& accessKey() const { return accessKey_; }
  const std::string& secretKey() const { return secretKey_; }
  // Credentials for the bucket's area under prefix, as the management server would hand them out.
  Storage storage(std::string prefix) const;
  // The engine's environment entries that make remote (upper case) this server, keys included.
  std::vector<std::string> remoteEnv(const std::string& remote) const;
  // Where s3rver keeps the bucket's objects on disk (RGW keeps them in memory).
  std::string storageDir() const { return data_.path(); }
  // Stops answering (RGW: its gateway stops, the cluster keeps the objects).
  void stop();
  // Answers again on the same port with the stored objects.
  void start();

 private:
  void startS3rver();
  void startRgwCluster();
  void createBucket();

  std::string bucket_;
  Versions versions_;
  Implementation implementation_;
  TempDir data_;
  std::unique_ptr<Subprocess> proc_;
  std::thread drain_;
  int port_ = 0;
  bool clusterUp_ = false;
  std::string accessKey_ = "S3RVER";
  std::string secretKey_ = "S3RVER";
};

}  // namespace stv::test
