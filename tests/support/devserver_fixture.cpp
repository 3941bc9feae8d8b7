/*
 * Runs the devserver executable against a test S3 server and wraps its admin and agent APIs in
 * HTTP clients that build the JSON bodies and carry the bearer value. start() spawns the process,
 * reads its stdout until the line naming the port, then leaves both pipes to a drain thread and
 * loads the admin token. stop() ends the process and joins that thread, while port, log and data
 * folder stay for the next start().
 */
#include "devserver_fixture.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "base/context.hpp"

namespace stv::test {

json::Value Answer::json() const { return json::parse(body).value_or(json::Value()); }

std::string Answer::error() const {
  auto doc = json();
  if (!doc.is_object() || !doc.contains("error") || !doc["error"].is_string()) return "";
  return doc["error"].get<std::string>();
}

ApiClient::ApiClient(std::string baseURL) : base_(std::move(baseURL)) {}

Answer ApiClient::send(const std::string& method, const std::string& path,
                       const std::optional<std::string>& body) const {
  HttpRequest req;
  req.method = method;
  req.url = base_ + path;
  req.body = body;
  req.maxBody = 64 * 1024 * 1024;
  req.headers = {{"Content-Type", "application/json"}};
  if (!auth_.empty()) req.headers.emplace_back("Authorization", auth_);
  HttpResponse resp;
  auto err = http_.send(Context::background(), req, resp);
  // ADD_FAILURE marks the test failed but does not leave the function, so the caller still gets an
  // Answer built from whatever resp holds.
  if (err) ADD_FAILURE() << method << " " << path << ": " << err.message();
  return Answer{resp.status, std::move(resp.body)};
}

Answer ApiClient::get(const std::string& path) const { return send("GET", path, std::nullopt); }
Answer ApiClient::post(const std::string& path, const std::string& body) const { return send("POST", path, body); }
Answer ApiClient::del(const std::string& path) const { return send("DELETE", path, std::nullopt); }

AdminClient::AdminClient(std::string baseURL, const std::string& token) : ApiClient(std::move(baseURL)) {
  setAuthorization("Bearer " + token);
}

std::string AdminClient::createCode(const std::string& name) {
  json::Value body = {{"name", name}};
  auto a = post("/admin/codes", body.dump());
  EXPECT_EQ(a.status, 200) << a.body;
  auto doc = a.json();
  return doc.is_object() && doc["code"].is_string() ? doc["code"].get<std::string>() : "";
}

json::Value AdminClient::command(const std::string& computerID, const std::string& type, const json::Value& params) {
  json::Value body = {{"type", type}, {"params", params}};
  auto a = post("/admin/computers/" + computerID + "/commands", body.dump());
  EXPECT_EQ(a.status, 200) << a.body;
  return a.json();
}

AgentClient::AgentClient(std::string baseURL) : ApiClient(std::move(baseURL)) {}

Answer AgentClient::enroll(const std::string& code, const std::string& hostname) {
  json::Value body = {{"code", code}, {"state", {{"hostname", hostname}, {"os", "darwin"}, {"arch", "amd64"}}}};
  auto a = post("/api/agent/enroll", body.dump());
  auto doc = a.json();
  // A refused enrolment leaves the identity and authorization as they were.
  if (a.status == 200 && doc.is_object()) setIdentity(doc.value("computer_id", ""), doc.value("secret", ""));
  return a;
}

void AgentClient::setIdentity(const std::string& id, const std::string& secret) {
  id_ = id;
  secret_ = secret;
  // Id and secret travel joined by a dot: comp-1 and s3cret give "Bearer comp-1.s3cret".
  setAuthorization("Bearer " + id + "." + secret);
}

Answer AgentClient::poll(std::int64_t configRev, bool wait, bool needCreds) {
  json::Value body = {{"state", {{"hostname", "test-mac"}, {"os", "darwin"}}},
                      {"config_rev", configRev},
                      {"wait", wait},
                      {"need_creds", needCreds}};
  return post("/api/agent/poll", body.dump());
}

// The member extraArgs_ is searched because the parameter has been moved from by then; this relies
// on extraArgs_ being declared before s3_. A given versions wins over the flag, so "--versioned"
// together with None runs on storage that keeps no versions.
DevServerFixture::DevServerFixture(std::vector<std::string> extraArgs, S3Server::Implementation storage,
                                   std::optional<S3Server::Versions> versions)
    : extraArgs_(std::move(extraArgs)),
      s3_("stv-test",
          versions.value_or(std::find(extraArgs_.begin(), extraArgs_.end(), "--versioned") != extraArgs_.end()
                                ? S3Server::Versions::Kept
                                : S3Server::Versions::None),
          storage) {
  start();
}

DevServerFixture::~DevServerFixture() { stop(); }

void DevServerFixture::start() {
  SpawnOptions opts;
  // Taken before port_ is cleared below: the first start passes 0, and a later one asks for the
  // port read last time.
  const std::string port = std::to_string(port_);
  opts.argv = {STV_DEVSERVER_EXE, "--data",      dataDir(),    "--port",        port,          "--s3-endpoint",
               s3_.endpoint(),    "--s3-bucket", s3_.bucket(), "--s3-provider", s3_.provider()};
  opts.argv.insert(opts.argv.end(), extraArgs_.begin(), extraArgs_.end());
  opts.env = currentEnvironment();
  opts.env.push_back("STV_DEV_S3_ACCESS_KEY=" + s3_.accessKey());
  opts.env.push_back("STV_DEV_S3_SECRET_KEY=" + s3_.secretKey());
  opts.pipeStdout = true;
  opts.pipeStderr = true;
  auto [p, err] = Subprocess::start(opts);
  if (err) throw std::runtime_error("devserver: " + err.message());
  proc_ = std::move(p);

  const std::string marker = "listening on http://127.0.0.1:";
  std::string out;
  port_ = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (port_ == 0 && std::chrono::steady_clock::now() < until) {
    pollfd fd{proc_->stdoutFd(), POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    char buf[1024];
    ssize_t n = ::read(proc_->stdoutFd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    auto at = out.find(marker);
    // The line end must have arrived too, since a read can split the number: "54" followed by
    // "321" would otherwise give port 54.
    if (at != std::string::npos && out.find('\n', at) != std::string::npos)
      port_ = std::stoi(out.substr(at + marker.size()));
  }
  // Both pipes are read until they close, because a child blocks once a pipe nobody reads is full.
  // Only stderr is kept; stdout is discarded.
  drain_ = std::thread([this, outFd = proc_->stdoutFd(), errFd = proc_->stderrFd()] {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    while (open > 0 && ::poll(fds, 2, -1) > 0) {
      for (auto& f : fds) {
        if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n <= 0) {
          // poll() skips negative descriptors, so a closed pipe no longer wakes the loop while the
          // other is open.
          f.fd = -1;
          open--;
        } else if (f.fd == errFd) {
          std::lock_guard lk(logMu_);
          log_.append(buf, static_cast<size_t>(n));
        }
      }
    }
  });
  // Checked once drain_ runs, so that stop() joins it and log() is complete. The stop() is needed
  // here: a throwing constructor does not run the destructor, and destroying a joinable
  // std::thread terminates the program.
  if (port_ == 0) {
    stop();
    throw std::runtime_error("devserver did not start: " + out + log());
  }
  token_ = readText(dataDir() + "/admin-token");
  while (!token_.empty() && token_.back() == '\n') token_.pop_back();
  // A restart replaces the client, so a reference kept from an earlier admin() call is no longer
  // valid.
  admin_ = std::make_unique<AdminClient>(url(), token_);
}

// With no process held this returns a default ExitStatus, so the destructor may follow an explicit
// stop().
ExitStatus DevServerFixture::stop() {
  if (!proc_) return {};
  Context ended = Context::background().child();
  ended.cancel();
  ExitStatus st = proc_->wait(ended, std::chrono::seconds(10));
  // The thread reads descriptors taken from proc_, so it must finish before proc_ is released.
  if (drain_.joinable()) drain_.join();
  proc_.reset();
  return st;
}

std::string DevServerFixture::log() const {
  std::lock_guard lk(logMu_);
  return log_;
}

}  // namespace stv::test
