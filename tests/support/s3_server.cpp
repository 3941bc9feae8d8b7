/*
 * Runs an S3-compatible server for tests: s3rver as a node child process, or a cluster driven
 * through the rgw-cluster script. The constructor returns once the server is up and its bucket has
 * been set up; storage() and remoteEnv() then describe the same address and keys, one as the
 * agent's Storage, the other as rclone's environment. stop() and start() imitate an outage: port_
 * and the data folder are kept, so clients find the same server again.
 */
#include "s3_server.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "base/json.hpp"
#include "raw_http.hpp"

namespace stv::test {

namespace {

constexpr const char* kRgwCluster = STV_SOURCE_DIR "/tests/support/rgw-cluster";

// Runs argv to its end; throws with what it said when it fails.
std::string mustRun(std::vector<std::string> argv, std::vector<std::string> env, const char* what) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.searchPath = true;
  // Bounded, so that a tool that hangs fails the test instead of blocking it.
  auto [c, err] = runCaptured(Context::background().withTimeout(std::chrono::seconds(120)), o);
  if (err || !c.status.success()) {
    throw std::runtime_error(std::string(what) + " failed: " + (err ? err.message() : "") + c.out + c.err);
  }
  return c.out;
}

}  // namespace

std::vector<std::string> engineSafeEnvironment() {
  auto env = currentEnvironment();
  // The AWS SDKs take a CA bundle from this variable, so a value from the developer's shell would
  // otherwise reach the engine. The "=" in the prefix keeps variables whose names merely begin the
  // same way.
  std::erase_if(env, [](const std::string& e) { return e.rfind("AWS_CA_BUNDLE=", 0) == 0; });
  return env;
}

S3Server::S3Server(std::string bucket, Versions versions, Implementation implementation)
    : bucket_(std::move(bucket)), versions_(versions), implementation_(implementation) {
  if (implementation_ == Implementation::Rgw) {
    startRgwCluster();
  } else {
    startS3rver();
  }
}

Storage S3Server::storage(std::string prefix) const {
  Storage s;
  s.Provider = provider();
  s.Endpoint = endpoint();
  s.Region = "us-east-1";
  s.Bucket = bucket_;
  s.Prefix = std::move(prefix);
  s.AccessKey = accessKey_;
  s.SecretKey = secretKey_;
  s.Versioned = versioned();
  return s;
}

std::vector<std::string> S3Server::remoteEnv(const std::string& remote) const {
  // rclone defines a remote from variables of this form: remoteEnv("MK") yields
  // RCLONE_CONFIG_MK_TYPE=s3 and so on, which makes "mk:" usable without a config file. It also
  // keeps the keys off the command line.
  const std::string p = "RCLONE_CONFIG_" + remote + "_";
  return {p + "TYPE=s3",
          p + "PROVIDER=" + provider(),
          p + "ENDPOINT=" + endpoint(),
          p + "REGION=us-east-1",
          p + "FORCE_PATH_STYLE=true",
          p + "ACCESS_KEY_ID=" + accessKey_,
          p + "SECRET_ACCESS_KEY=" + secretKey_};
}

void S3Server::start() {
  if (implementation_ == Implementation::Rgw) {
    mustRun({kRgwCluster, "gateway-start", data_.path()}, currentEnvironment(), "rgw-cluster gateway-start");
  } else {
    startS3rver();
  }
}

void S3Server::stop() {
  if (implementation_ == Implementation::Rgw) {
    // Stops the gateway only and leaves clusterUp_ set, so start() can bring the gateway back and
    // the destructor still stops the cluster.
    if (clusterUp_)
      mustRun({kRgwCluster, "gateway-stop", data_.path()}, currentEnvironment(), "rgw-cluster gateway-stop");
    return;
  }
  // Nothing runs after an earlier stop(), so calling it again, as the destructor does, has no
  // effect.
  if (!proc_) return;
  // The server does not end by itself, so the wait gets a context that is already cancelled.
  Context ended = Context::background().child();
  ended.cancel();
  proc_->wait(ended, std::chrono::seconds(5));
  // Joined before proc_ goes, because the thread reads from that process's pipe until it ends.
  if (drain_.joinable()) drain_.join();
  proc_.reset();
}

S3Server::~S3Server() {
  if (implementation_ == Implementation::Rgw) {
    if (clusterUp_) {
      SpawnOptions o;
      o.argv = {kRgwCluster, "stop", data_.path()};
      o.env = currentEnvironment();
      // Not mustRun(): that throws on failure, and an exception leaving a destructor ends the test
      // program.
      runCaptured(Context::background().withTimeout(std::chrono::seconds(60)), o);
    }
    return;
  }
  stop();
}

void S3Server::startRgwCluster() {
  const int ports = freePorts(2);
  // The pair is adjacent: if freePorts() gives 24000, the script gets 24000 and 24001, and the
  // second is the gateway's.
  port_ = ports + 1;
  // The cluster watches this process: should it die without stopping the cluster, the cluster stops.
  mustRun(
      {kRgwCluster, "start", data_.path(), std::to_string(ports), std::to_string(port_), std::to_string(::getpid())},
      currentEnvironment(), "rgw-cluster start");
  // Set only after the start succeeded; stop() and the destructor rely on it to know whether there
  // is a cluster to stop.
  clusterUp_ = true;
  // The gateway makes the user's keys; they reach this process on a pipe, never a command line.
  auto user =
      json::parse(mustRun({kRgwCluster, "user", data_.path(), "stv-test"}, currentEnvironment(), "rgw-cluster user"))
          .value_or(json::Value());
  const auto& keys = user.value("keys", json::Value::array());
  if (keys.empty()) throw std::runtime_error("rgw-cluster user: no keys in its answer");
  accessKey_ = keys[0].value("access_key", "");
  secretKey_ = keys[0].value("secret_key", "");
  // Has to come last, since remoteEnv() needs the keys read above. s3rver needs no such step: it
  // gets the bucket as an argument.
  createBucket();
}

void S3Server::createBucket() {
  TempDir conf;
  // An empty config file keeps rclone from reading the developer's own; the remote comes from the
  // environment alone.
  writeText(conf / "empty.conf", "");
  auto env = engineSafeEnvironment();
  for (auto& e : remoteEnv("MK")) env.push_back(e);
  mustRun({"rclone", "--config", conf / "empty.conf", "mkdir", "mk:" + bucket_}, env, "creating the bucket");
  // Versioning is a property of an existing bucket, so it is switched on after mkdir.
  if (versioned()) {
    mustRun({"rclone", "--config", conf / "empty.conf", "backend", "versioning", "mk:" + bucket_, "Enabled"}, env,
            "enabling versions");
  }
}

void S3Server::startS3rver() {
  SpawnOptions opts;
  opts.argv = {"node",
               versioned() ? STV_SOURCE_DIR "/tests/node/versioned-s3rver.js"
                           : STV_SOURCE_DIR "/tests/node/node_modules/s3rver/bin/s3rver.js",
               "-d",
               data_.path(),
               "-a",
               "127.0.0.1",
               "-p",
               std::to_string(port_),
               "--configure-bucket",
               bucket_,
               "--no-vhost-buckets",
               "-s"};
  opts.env = currentEnvironment();
  opts.searchPath = true;
  opts.pipeStdout = true;
  auto [p, err] = Subprocess::start(opts);
  if (err) throw std::runtime_error("s3rver: " + err.message());
  proc_ = std::move(p);

  const std::string marker = "listening on 127.0.0.1:";
  std::string out;
  // The old value is already in the arguments, so a restart asks for the same port; from here 0
  // means that the server has not reported one yet.
  port_ = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (port_ == 0 && std::chrono::steady_clock::now() < until) {
    pollfd fd{proc_->stdoutFd(), POLLIN, 0};
    // Short waits, so that the 30-second deadline is checked even when the server prints nothing.
    if (::poll(&fd, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(proc_->stdoutFd(), buf, sizeof buf);
    // The output has ended, so the port can no longer be announced.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    auto at = out.find(marker);
    // A read may stop in the middle of the number: "45" now and "67" with the line end later must
    // give 4567, not 45. Hence the wait for the newline.
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      port_ = std::stoi(out.substr(at + marker.size()));
    }
  }
  if (port_ == 0) {
    // Ends the child before throwing, as the destructor does not run when the constructor fails.
    stop();
    throw std::runtime_error("s3rver did not start: " + out);
  }
  // Keeps emptying the pipe: once it was full, the server would block on its own output and stop
  // answering.
  drain_ = std::thread([fd = proc_->stdoutFd()] {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
}

}  // namespace stv::test
