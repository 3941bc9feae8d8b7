#pragma once
// A programmable HTTP server on 127.0.0.1 standing in for the management server in tests.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stv::test {

struct RecordedRequest {
  std::string method;
  std::string path;  // with the query
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

class FakeServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Answers method + path (without the query) with h; unhandled requests get 404.
  void on(const std::string& method, const std::string& path, Handler h);
  // A handler that answers status with body (JSON content type).
  static Handler reply(int status, std::string body);

  // Stops listening: requests to url() then find nothing there.
  void stop();
  // A slow answer, for a handler: waits d, or less once the server stops, so that a test that has
  // seen what it wanted does not wait for the answer at its end.
  void stall(std::chrono::milliseconds d) const;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<RecordedRequest> requests() const;
  // Waits up to timeoutMs for at least n recorded requests.
  bool waitForRequests(size_t n, int timeoutMs) const;

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res);
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;  // under mu_
  std::map<std::string, Handler> handlers_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace stv::test
