/*
 * Builds HTTP/1.1 requests as text, carries them over a plain loopback socket and takes the
 * answers apart. rawExchange() chains the steps: RawConn sends, readAll() collects bytes until the
 * peer closes, parseAnswer() splits them. A request from rawRequest() asks for "Connection:
 * close", and that close is what ends readAll() before its time-out.
 */
#include "raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <stdexcept>

namespace stv::test {

namespace {

#ifdef MSG_NOSIGNAL
// Writing to a connection the peer has closed then fails with an error instead of killing the test
// process with SIGPIPE. Where the flag does not exist, the SO_NOSIGPIPE option in RawConn's
// constructor does this job.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

bool sameFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char above
    // 127 can have.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool canBind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string RawAnswer::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (sameFold(k, name)) return v;
  }
  return "";
}

bool RawAnswer::has(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (sameFold(k, name)) return true;
  }
  return false;
}

std::string rawRequest(const std::string& method, const std::string& target, const HeaderList& headers,
                       const std::string& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "Connection: close\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n" + body;
  return out;
}

RawAnswer parseAnswer(const std::string& text) {
  RawAnswer a;
  auto headEnd = text.find("\r\n\r\n");
  // Without a complete head the status stays 0, which tells the caller that no answer came.
  if (headEnd == std::string::npos || !text.starts_with("HTTP/1.")) return a;
  // In "HTTP/1.1 200 OK" the code is the three characters from index 9.
  a.status = std::stoi(text.substr(9, 3));
  size_t pos = text.find("\r\n") + 2;
  while (pos < headEnd) {
    // Always found: headEnd is the line end of the last header, so that line ends there too, and
    // pos then lands at headEnd + 2 and ends the loop.
    size_t eol = text.find("\r\n", pos);
    std::string line = text.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.headers.emplace_back(line.substr(0, colon), value);
    pos = eol + 2;
  }
  a.body = text.substr(headEnd + 4);
  // Bytes beyond Content-Length are cut off, while a body that came up short stays short: with a
  // length of 5, 8 received bytes become 5 and 3 stay 3.
  if (std::string len = a.header("Content-Length"); !len.empty())
    a.body.resize(std::min(a.body.size(), std::stoul(len)));
  return a;
}

RawAnswer rawExchange(int port, const std::string& text, std::chrono::milliseconds timeout) {
  RawConn c(port);
  c.send(text);
  return parseAnswer(c.readAll(timeout));
}

RawConn::RawConn(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
#ifdef SO_NOSIGPIPE
  int yes = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
#endif
  sockaddr_in a = loopback(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    // The destructor does not run when the constructor throws, so the socket has to be closed
    // before this.
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
}

RawConn::~RawConn() { ::close(fd_); }

bool RawConn::send(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // The kernel may take only part of the text, so the loop goes on from the first unsent byte.
    ssize_t n = ::send(fd_, text.data() + done, text.size() - done, kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string RawConn::readAll(std::chrono::milliseconds timeout) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    // On time-out the caller gets what has arrived so far, and closed_ stays false.
    if (left <= 0) return out;
    pollfd p{fd_, POLLIN, 0};
    // A time-out or an interrupting signal goes back to the deadline check above, so signals do
    // not lengthen the wait.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive error, such as a reset, counts as closed just like an orderly end.
    if (n <= 0) {
      closed_ = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

int freePorts(int count) {
  // Below the usual range of ports the system hands out for outgoing connections.
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 30000);
  for (int tries = 0; tries < 1000; tries++) {
    // A random start makes it unlikely that test processes running side by side probe the same
    // ports.
    int p = pick(rng);
    bool all = true;
    // Stops at the first port that is taken; the next try starts from a new random port.
    for (int i = 0; i < count && all; i++) all = canBind(p + i);
    if (all) return p;
  }
  throw std::runtime_error("no free ports");
}

}  // namespace stv::test
