/*
 * Reads one request's bytes and writes its answer on a blocking socket, with each wait made in
 * poll beside the stop descriptor. begin comes first for each request, and leftover last, as it
 * empties the buffer.
 */
#include "agent/window/ui_stream.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace stv {

ConnStream::ConnStream(int fd, int stopFd, Clock::duration writeTimeout)
    : fd_(fd), stopFd_(stopFd), writeTimeout_(writeTimeout) {}

void ConnStream::begin(std::string buffered, Clock::time_point due) {
  buf_ = std::move(buffered);
  pos_ = 0;
  due_ = due;
}

std::string ConnStream::leftover() {
  std::string rest = buf_.substr(pos_);
  buf_.clear();
  pos_ = 0;
  return rest;
}

// Gives 0 when the peer has finished sending and -1 on a failure, a stop or a passed deadline.
// Bytes already buffered are handed out without a deadline check.
long ConnStream::read(char* ptr, std::size_t size) {
  if (pos_ == buf_.size()) {
    if (!wait(POLLIN, due_)) return -1;
    buf_.resize(kReadChunk);
    ssize_t n;
    do {
      n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    } while (n < 0 && errno == EINTR);
    buf_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    pos_ = 0;
    if (n <= 0) return n;
  }
  std::size_t n = std::min(size, buf_.size() - pos_);
  std::copy_n(buf_.data() + pos_, n, ptr);
  pos_ += n;
  return static_cast<long>(n);
}

bool ConnStream::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!wait(POLLOUT, Clock::now() + writeTimeout_)) return false;
    // The socket is blocking, so without MSG_DONTWAIT a large send could outlast the write
    // timeout.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), kSendFlags | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ConnStream::wait(short events, Clock::time_point limit) const {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60000)));
    if (rc < 0 && errno != EINTR) return false;
    if (rc <= 0) continue;
    // A stop wins even when the socket is ready too.
    if (fds[1].revents) return false;
    if (fds[0].revents) return true;
  }
}

}  // namespace stv
