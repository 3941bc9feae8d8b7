#pragma once
// A thread-safe HTTP client on libcurl: one overall time-out per request, cancellation through a
// Context, and a bound on the answer body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  // Never through a proxy the environment names: for a program on this machine's loopback.
  bool direct = false;
  // Streaming: onHead gets the status and the announced body length (-1 when none) once the head
  // has arrived; onBody then gets the body piece by piece instead of HttpResponse::body, taken as
  // sent (no content decoding, so its length matches the announced one). Returning false from
  // either stops the transfer.
  std::function<bool(long status, std::int64_t length)> onHead;
  std::function<bool(std::string_view chunk)> onBody;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  bool truncated = false;  // the body was longer than maxBody
  std::string retryAfter;  // the Retry-After header's value as sent, empty when absent
  std::string date;        // the Date header's value as sent, empty when absent
};

// How every request of a client leaves this machine, beyond what libcurl takes from the environment.
struct HttpOptions {
  std::string proxy;    // CURLOPT_PROXY when not empty; else the proxy variables, as libcurl reads them
  std::string noProxy;  // with proxy: the hosts reached directly (CURLOPT_NOPROXY)
  std::string caFile;   // CURLOPT_CAINFO when not empty: the certificate authorities that are trusted
};

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout, HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // An error when no complete answer head arrived (network, time-out, cancelled ctx).
  Error send(const Context& ctx, const HttpRequest& req, HttpResponse& resp) const;

 private:
  struct Shared;
  struct Handles;
  std::chrono::milliseconds timeout_;
  HttpOptions options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace stv
