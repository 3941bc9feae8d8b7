#include "agent/ui_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace stv {

namespace {

constexpr const char* kLoopback = "127.0.0.1";

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

void setCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0 || ss.ss_family != AF_INET) return;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
  ip = buf;
  port = ntohs(in->sin_port);
}

// One connection, read through a small buffer. While a request head is being read, every wait
// ends at the head's deadline as well as at the read time-out.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(int fd, int wakeFd, Clock::duration readTimeout, Clock::duration writeTimeout)
      : fd_(fd), wakeFd_(wakeFd), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

  void headDue(Clock::time_point due) {
    headDue_ = due;
    headDone_ = false;
  }
  void headDone() {
    headDue_ = Clock::time_point::max();
    headDone_ = true;
  }
  // Whether the latest request's head was read whole and routed.
  bool routed() const { return headDone_; }

  // Whether a next request begins within d (the server not stopping meanwhile).
  bool awaitRequest(Clock::duration d) { return pos_ < len_ || wait(POLLIN, Clock::now() + d); }

  bool is_readable() const override { return pos_ < len_ || wait(POLLIN, readLimit()); }
  bool is_writable() const override { return wait(POLLOUT, Clock::now() + writeTimeout_); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (pos_ == len_) {
      if (!wait(POLLIN, readLimit())) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    std::size_t n = std::min(size, len_ - pos_);
    std::copy_n(buf_ + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, kSendFlags);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  Clock::time_point readLimit() const { return std::min(Clock::now() + readTimeout_, headDue_); }

  // Until the socket is ready for events, the limit passes or the server stops.
  bool wait(short events, Clock::time_point limit) const {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
      int rc = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60000)));
      if (rc < 0 && errno != EINTR) return false;
      if (rc <= 0) continue;
      if (fds[1].revents) return false;
      if (fds[0].revents) return true;
    }
  }

  int fd_;
  int wakeFd_;
  Clock::duration readTimeout_;
  Clock::duration writeTimeout_;
  Clock::time_point headDue_ = Clock::time_point::max();
  bool headDone_ = false;
  char buf_[4096];
  std::size_t pos_ = 0, len_ = 0;
};

// The connection served on this thread, for the hook that runs once a head is in.
thread_local ConnStream* serving = nullptr;

}  // namespace

LoopbackServer::LoopbackServer(Clock::duration headTimeout, Clock::duration idle)
    : headTimeout_(headTimeout), idle_(idle) {
  // The head deadline governs a request head; a body's waits get as long.
  set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(headTimeout));
  set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
  // A head and its body go out in separate writes: without this the body waits for the browser's
  // delayed acknowledgement, some 40 ms a request.
  set_tcp_nodelay(true);
  if (::pipe(wake_) == 0) {
    setCloseOnExec(wake_[0]);
    setCloseOnExec(wake_[1]);
  }
  // SO_REUSEADDR alone: with SO_REUSEPORT a second agent could share a port that is taken.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setCloseOnExec(sock);
  });
}

LoopbackServer::~LoopbackServer() {
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

std::pair<int, Error> LoopbackServer::bindFirstFree(int first, int count) {
  Error last = Error::fail("no port to listen on");
  for (int port = first; port < first + count; port++) {
    errno = 0;
    if (bind_to_port(kLoopback, port)) return {port, Error{}};
    int err = errno ? errno : EADDRINUSE;
    last = errnoError("listen tcp " + std::string(kLoopback) + ":" + std::to_string(port), err);
  }
  return {0, last};
}

void LoopbackServer::onHead(HandlerWithResponse handler) {
  set_pre_routing_handler([handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    if (serving) serving->headDone();
    // Over loopback, compressing costs far more than it saves: Brotli took 130-220 ms of each page
    // load. The request is the library's own, writable object; only its handlers see it as const.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    return handler(req, res);
  });
}

void LoopbackServer::shutdown() {
  closing_ = true;
  stop();
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
}

bool LoopbackServer::process_and_close_socket(socket_t sock) {
  setCloseOnExec(sock);
#ifdef SO_NOSIGPIPE
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
#endif
  ConnStream strm(sock, wake_[0], std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_),
                  std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_));
  serving = &strm;
  bool ok = true;
  for (std::size_t left = keep_alive_max_count_; left > 0 && !closing_; left--) {
    if (left != keep_alive_max_count_ && !strm.awaitRequest(idle_)) break;
    strm.headDue(Clock::now() + headTimeout_);
    bool closed = false;
    ok = process_request(strm, left == 1, closed, nullptr);
    // After a head the library refused, what follows on the connection cannot be trusted.
    if (!ok || closed || !strm.routed()) break;
  }
  serving = nullptr;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace stv
