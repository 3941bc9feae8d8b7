#pragma once
// A thread-safe HTTP client on libcurl: one overall time-out per request, cancellation through a
// Context, and a bound on the answer body.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace stv {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::size_t maxBody = 8 * 1024 * 1024;  // bytes beyond are not read
};

struct HttpResponse {
  long status = 0;
  std::string body;
  bool truncated = false;  // the body was longer than maxBody
};

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // An error when no complete answer head arrived (network, time-out, cancelled ctx).
  Error send(const Context& ctx, const HttpRequest& req, HttpResponse& resp) const;

 private:
  struct Shared;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace stv
