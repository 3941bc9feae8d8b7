#pragma once
// The development management server for tests: clients for its admin and agent APIs, and a
// fixture that runs the built executable with s3rver as its storage, both on free ports.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "s3_server.hpp"
#include "temp_dir.hpp"

namespace stv::test {

struct Answer {
  long status = 0;
  std::string body;
  // The body as JSON (null when it is not JSON).
  json::Value json() const;
  // The "error" member of the body, "" when there is none.
  std::string error() const;
};

// Plain HTTP on one base address; failures to get any answer end the test.
class ApiClient {
 public:
  explicit ApiClient(std::string baseURL);
  void setAuthorization(std::string value) { auth_ = std::move(value); }
  Answer get(const std::string& path) const;
  Answer post(const std::string& path, const std::string& body) const;
  Answer del(const std::string& path) const;
  Answer send(const std::string& method, const std::string& path, const std::optional<std::string>& body) const;
  const std::string& baseURL() const { return base_; }

 private:
  std::string base_;
  std::string auth_;
  HttpClient http_{std::chrono::seconds(90)};
};

// The admin API, with the admin token.
class AdminClient : public ApiClient {
 public:
  AdminClient(std::string baseURL, const std::string& token);
  std::string createCode(const std::string& name = "");
  // Queues a command and gives its answer (the command with its id).
  json::Value command(const std::string& computerID, const std::string& type,
                      const json::Value& params = json::Value());
};

// The agent API as the agent calls it: its headers, and its identity once enrolled.
class AgentClient : public ApiClient {
 public:
  explicit AgentClient(std::string baseURL);
  // Enrols with code; on success the identity is used from then on.
  Answer enroll(const std::string& code, const std::string& hostname = "test-mac");
  void setIdentity(const std::string& id, const std::string& secret);
  Answer poll(std::int64_t configRev, bool wait, bool needCreds = false);
  const std::string& computerID() const { return id_; }
  const std::string& secret() const { return secret_; }

 private:
  std::string id_;
  std::string secret_;
};

// A test S3 server plus the devserver executable on free loopback ports, with its data in a
// temporary folder.
class DevServerFixture {
 public:
  // extraArgs go to the devserver after the data, port and storage arguments. With "--versioned"
  // among them the storage really keeps versions, as the credentials then say, unless versions
  // says otherwise.
  explicit DevServerFixture(std::vector<std::string> extraArgs = {},
                            S3Server::Implementation storage = S3Server::Implementation::S3rver,
                            std::optional<S3Server::Versions> versions = std::nullopt);
  ~DevServerFixture();
  DevServerFixture(const DevServerFixture&) = delete;
  DevServerFixture& operator=(const DevServerFixture&) = delete;

  // Stops the server (SIGINT) and gives its exit status; the data folder stays.
  ExitStatus stop();
  // Starts it again on the same data folder and port, so that agents find it where it was.
  void start();

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  const std::string& adminToken() const { return token_; }
  std::string dataDir() const { return data_ / "server"; }
  AdminClient& admin() { return *admin_; }
  S3Server& s3() { return s3_; }
  // What the server wrote to standard error so far.
  std::string log() const;

 private:
  std::vector<std::string> extraArgs_;
  TempDir data_;
  S3Server s3_;
  std::unique_ptr<Subprocess> proc_;
  std::thread drain_;
  mutable std::mutex logMu_;
  std::string log_;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<AdminClient> admin_;
};

}  // namespace stv::test
