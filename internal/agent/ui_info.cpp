/*
 * Keeps the window's port and token in a small file and turns them into the address to open. The
 * reading side accepts the file only when both values are usable. WindowURL rereads it until
 * something also answers on that port or the time runs out.
 */
#include "agent/ui_info.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "base/files.hpp"

namespace stv {

namespace {

constexpr const char* kInfoFile = "ui.json";

// Whether something accepts TCP connections on 127.0.0.1:port within the time-out.
bool answers(int port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // A non-blocking connect normally finishes later. POLLOUT reports failure as well as success, so
  // SO_ERROR has to tell them apart.
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    ok = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

const json::Fields<uiInfo>& uiInfo::jsonFields() {
  static const json::Fields<uiInfo> f{json::field("port", &uiInfo::Port), json::field("token", &uiInfo::Token)};
  return f;
}

uiInfoRead parseUIInfo(std::string_view text) {
  uiInfo info;
  // The range is checked before the port is narrowed to int: 0 and 65536 are both refused.
  if (json::decode(text, info) || info.Port <= 0 || info.Port > 65535 || info.Token.empty()) return {};
  return {static_cast<int>(info.Port), info.Token, true};
}

uiInfoRead readUIInfo(const std::string& dir) {
  auto text = readFile(joinPath(dir, kInfoFile));
  return text ? parseUIInfo(*text) : uiInfoRead{};
}

Error writeUIInfo(const std::string& dir, int port, const std::string& token) {
  // Mode 0600 keeps the token from other users.
  return writeFileAtomic(joinPath(dir, kInfoFile), json::encode(uiInfo{port, token}), 0600);
}

std::pair<std::string, Error> WindowURL(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uiInfoRead info = readUIInfo(DataDir());
    // A file left by an ended agent can still parse, hence the connection test.
    if (info.ok && answers(info.port, std::chrono::seconds(1))) {
      return {fmt::format("http://127.0.0.1:{}/?t={}", info.port, info.token), Error{}};
    }
    // Tested after an attempt, so even a zero time-out gets one try; the pause and a last
    // one-second test can overrun the deadline by about 1.5 seconds.
    if (std::chrono::steady_clock::now() > deadline) return {"", Error::fail("Stavenor Backup is not running")};
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace stv
