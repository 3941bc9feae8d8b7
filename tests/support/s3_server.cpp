/*
 * Runs s3rver under node as a child process and learns its port from what it prints. start() reads
 * the output until the port appears, then leaves the pipe to a background thread; stop() ends the
 * child, joins that thread and frees the process, in this order. Data folder and port outlive a
 * stop, so a later start() serves the same objects at the same endpoint.
 */
#include "s3_server.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace stv::test {

S3Server::S3Server(std::string bucket, Versions versions) : bucket_(std::move(bucket)), versions_(versions) {
  start();
}

void S3Server::start() {
  SpawnOptions opts;
  opts.argv = {"node",
               versioned() ? STV_SOURCE_DIR "/tests/node/versioned-s3rver.js"
                           : STV_SOURCE_DIR "/tests/node/node_modules/s3rver/bin/s3rver.js",
               "-d", data_.path(), "-a", "127.0.0.1", "-p", std::to_string(port_), "--configure-bucket", bucket_,
               "--no-vhost-buckets", "-s"};
  opts.env = currentEnvironment();
  opts.searchPath = true;
  opts.pipeStdout = true;
  auto [p, err] = Subprocess::start(opts);
  if (err) throw std::runtime_error("s3rver: " + err.message());
  proc_ = std::move(p);

  const std::string marker = "listening on 127.0.0.1:";
  std::string out;
  // The command line above has already used the old port; from here 0 means "not announced yet".
  port_ = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (port_ == 0 && std::chrono::steady_clock::now() < until) {
    pollfd fd{proc_->stdoutFd(), POLLIN, 0};
    if (::poll(&fd, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(proc_->stdoutFd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    auto at = out.find(marker);
    // Waits for the line's end, since a read can stop inside the number: "45" now and "678" next
    // would otherwise give port 45.
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      port_ = std::stoi(out.substr(at + marker.size()));
    }
  }
  if (port_ == 0) {
    stop();
    throw std::runtime_error("s3rver did not start: " + out);
  }
  // Without a reader the pipe would fill up and block the server in its own writes.
  drain_ = std::thread([fd = proc_->stdoutFd()] {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
}

void S3Server::stop() {
  if (!proc_) return;
  Context ended = Context::background().child();
  ended.cancel();
  proc_->wait(ended, std::chrono::seconds(5));
  if (drain_.joinable()) drain_.join();
  proc_.reset();
}

S3Server::~S3Server() { stop(); }

}  // namespace stv::test
