/*
 * Gives the library a byte stream over one socket, serving bytes that were already read before it
 * turns to the socket. begin() loads those bytes and the read deadline for a request, and
 * leftover() hands back what the request did not consume. Waits also watch the stop descriptor, so
 * a shutdown ends them early.
 */
#include "agent/window/ui_stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace stv {

namespace {

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // On failure or a non-IPv4 address, ip and port keep the caller's values.
  if (rc != 0 || ss.ss_family != AF_INET) return;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(in->sin_port);
}

}  // namespace

ConnStream::ConnStream(int fd, int stopFd, Clock::duration writeTimeout)
    : fd_(fd), stopFd_(stopFd), writeTimeout_(writeTimeout) {}

void ConnStream::begin(std::string buffered, Clock::time_point due) {
  buf_ = std::move(buffered);
  pos_ = 0;
  due_ = due;
}

// Empties the buffer, so a second call returns nothing until begin() or a read fills it again.
std::string ConnStream::leftover() {
  std::string rest = buf_.substr(pos_);
  buf_.clear();
  pos_ = 0;
  return rest;
}

bool ConnStream::is_readable() const { return pos_ < buf_.size() || wait(POLLIN, due_); }

bool ConnStream::is_writable() const { return wait(POLLOUT, Clock::now() + writeTimeout_); }

ssize_t ConnStream::read(char* ptr, std::size_t size) {
  if (pos_ == buf_.size()) {
    // due_ is fixed for the whole request, so a body sent in drips cannot stretch it.
    if (!wait(POLLIN, due_)) return -1;
    buf_.resize(kReadChunk);
    ssize_t n;
    do {
      n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    } while (n < 0 && errno == EINTR);
    buf_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    pos_ = 0;
    // Zero passes through as the end of the stream, a negative value as an error; the buffer is
    // empty in both cases.
    if (n <= 0) return n;
  }
  std::size_t n = std::min(size, buf_.size() - pos_);
  std::copy_n(buf_.data() + pos_, n, ptr);
  pos_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t ConnStream::write(const char* ptr, std::size_t size) {
  // The write timeout starts anew with each call, unlike the read deadline.
  if (!is_writable()) return -1;
  ssize_t n;
  do {
    n = ::send(fd_, ptr, size, kSendFlags);
  } while (n < 0 && errno == EINTR);
  return n;
}

void ConnStream::get_remote_ip_and_port(std::string& ip, int& port) const { addressOf(fd_, true, ip, port); }

void ConnStream::get_local_ip_and_port(std::string& ip, int& port) const { addressOf(fd_, false, ip, port); }

bool ConnStream::wait(short events, Clock::time_point limit) const {
  for (;;) {
    // Recomputed on each round, so interrupted polls do not lengthen the wait; less than a
    // millisecond left counts as over.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60000)));
    if (rc < 0 && errno != EINTR) return false;
    if (rc <= 0) continue;
    // Tested first: once the server stops, the wait fails even if the socket is ready.
    if (fds[1].revents) return false;
    if (fds[0].revents) return true;
  }
}

}  // namespace stv
