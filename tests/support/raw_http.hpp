#pragma once
// HTTP spoken by hand over a loopback socket, for tests that need every header under their control
// (a missing Host, two cookies, a head sent byte by byte).
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace stv::test {

struct RawAnswer {
  int status = 0;  // 0 when no answer head arrived
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (letter case ignored), "" when absent.
  std::string header(const std::string& name) const;
  bool has(const std::string& name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request with exactly these headers in this order, plus "Connection: close" and, with a body,
// its Content-Length.
std::string rawRequest(const std::string& method, const std::string& target, const HeaderList& headers,
                       const std::string& body = "");

// Sends text to 127.0.0.1:port and reads the answer until the server closes (or the time-out).
RawAnswer rawExchange(int port, const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Reads one answer from text as received (head, then a body of its Content-Length or the rest).
RawAnswer parseAnswer(const std::string& text);

// A connected loopback socket to port, closed with the object.
class RawConn {
 public:
  explicit RawConn(int port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  // False when the peer no longer takes data.
  bool send(const std::string& text);
  // Everything until the peer closes or the time-out passes; closed() tells which.
  std::string readAll(std::chrono::milliseconds timeout);
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// A port p such that p .. p+count-1 are free on 127.0.0.1 at the time of asking.
int freePorts(int count);

}  // namespace stv::test
