/*
 * Serves HTTP on a loopback port from a background thread, recording requests and answering them
 * from a table keyed by method and path. Catch-all routes lead to dispatch(), which records a
 * request before looking up its handler, so a request that gets 404 is recorded too. One mutex
 * guards the records, the table and the stopping flag; one condition variable wakes both
 * waitForRequests() and stall().
 */
#include "fake_server.hpp"

#include <sys/socket.h>

#include <chrono>
#include <stdexcept>

namespace stv::test {

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

FakeServer::FakeServer() {
  // Without this, httplib also sets SO_REUSEPORT and two servers could share a port.
  server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Answers go out at once instead of waiting for the client's delayed acknowledgement.
  server_.set_tcp_nodelay(true);
  // An idle kept-alive connection holds stop() for this long: a second, not httplib's five.
  server_.set_keep_alive_timeout(1);
  auto route = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  server_.Get(".*", route);
  server_.Post(".*", route);
  server_.Put(".*", route);
  server_.Delete(".*", route);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() has no effect before the accept loop runs.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() { stop(); }

void FakeServer::stop() {
  {
    std::lock_guard lk(mu_);
    // Set under the mutex, so that a stall() about to sleep cannot check the flag too early and
    // then miss the notification.
    stopping_ = true;
  }
  cv_.notify_all();
  server_.stop();
  // The destructor calls stop() again after an explicit stop; by then the thread is no longer
  // joinable and the join is skipped.
  if (thread_.joinable()) thread_.join();
}

void FakeServer::stall(std::chrono::milliseconds d) const {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, d, [this] { return stopping_; });
}

void FakeServer::on(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard lk(mu_);
  handlers_[method + " " + path] = std::move(h);
}

FakeServer::Handler FakeServer::reply(int status, std::string body) {
  return [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  };
}

void FakeServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  Handler h;
  {
    std::lock_guard lk(mu_);
    // The record keeps the query, the lookup below does not: "/a?x=1" is recorded whole and
    // answered by the handler for "/a".
    RecordedRequest r{req.method, req.target, {}, req.body};
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    requests_.push_back(std::move(r));
    auto it = handlers_.find(req.method + " " + req.path);
    // Copied so that it runs after the lock is released: a handler that calls stall() or
    // requests() takes mu_ itself and would otherwise deadlock.
    if (it != handlers_.end()) h = it->second;
  }
  cv_.notify_all();
  if (h) {
    h(req, res);
  } else {
    res.status = 404;
    res.set_content(R"({"error":"no such path"})", "application/json");
  }
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

// Counts from the server's construction, not from this call.
bool FakeServer::waitForRequests(size_t n, int timeoutMs) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= n; });
}

}  // namespace stv::test
