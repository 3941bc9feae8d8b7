#pragma once
// One window connection as a request is read from it and its answer written: the bytes the
// dispatcher already read come first, every wait ends at the request's deadline, and a server stop
// wakes every wait.
#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/window/http_body.hpp"
#include "base/context.hpp"

namespace stv {

// Flags for every send on a window connection: a peer that went away must not end the process.
#ifdef MSG_NOSIGNAL
inline constexpr int kSendFlags = MSG_NOSIGNAL;
#else
inline constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// How much a window connection reads at a time.
inline constexpr std::size_t kReadChunk = 16384;

class ConnStream : public ByteSource {
 public:
  // stopFd becomes readable when the server stops; writeTimeout bounds each wait to send.
  ConnStream(int fd, int stopFd, Clock::duration writeTimeout);

  // Starts a request: buffered holds its head (and whatever followed it); reads end at due.
  void begin(std::string buffered, Clock::time_point due);
  // What was read past the request and not consumed: the start of the next one.
  std::string leftover();

  long read(char* into, std::size_t n) override;
  // False when the peer stopped taking data, a wait for room passed writeTimeout or the server stopped.
  bool writeAll(std::string_view bytes);

 private:
  // Until the socket is ready for events, the limit passes or the server stops.
  bool wait(short events, Clock::time_point limit) const;

  int fd_;
  int stopFd_;
  Clock::duration writeTimeout_;
  Clock::time_point due_ = Clock::time_point::max();
  std::string buf_;
  std::size_t pos_ = 0;
};

}  // namespace stv
