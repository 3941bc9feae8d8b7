/*
 * One poll loop, run by serve, owns every connection and gathers request heads, while a fixed set
 * of worker threads answers them. dispatch marks a connection busy and queues a pointer to it; a
 * worker runs serveOne, lists the result in finished_ and writes to the wake pipe, and
 * takeFinished then closes the connection or readies it for its next request. Only the loop closes
 * or erases connections, and it leaves busy ones alone, so a queued pointer stays valid. shutdown
 * may come from another thread and makes the stop pipe readable, which ends the loop's poll and
 * the streams' waits. The port must be bound and the handler set before serve runs.
 */
#include "agent/window/ui_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "agent/window/ui_stream.hpp"
#include "base/text.hpp"
#include "base/thread_name.hpp"

namespace stv {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr int kBacklog = 128;
// Bounds each wait for room to send, not the whole answer, so a slow client that keeps taking data
// is still served.
constexpr auto kWriteTimeout = std::chrono::seconds(5);
// After the process ran out of descriptors, how long accepting waits before it tries again.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Linux tells a hang-up apart from data; elsewhere a readable socket is peeked at.
#ifdef POLLRDHUP
constexpr short kHangupEvents = POLLRDHUP;
#else
constexpr short kHangupEvents = POLLIN;
#endif

void setCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

void setBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// An accepted socket: not inherited by the engine, blocking for its serving thread (BSD sockets
// inherit the listener's O_NONBLOCK), no SIGPIPE, and no delay between a head and its body.
void prepareAccepted(int fd) {
  setCloseOnExec(fd);
  setBlocking(fd, true);
  int yes = 1;
#ifdef SO_NOSIGPIPE
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
#endif
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

// Both ends are non-blocking: drain can stop at an empty pipe, and a worker's write to a full one
// returns at once, the bytes already in it being enough to wake the loop.
void makePipe(int (&fds)[2]) {
  if (::pipe(fds) != 0) return;
  for (int fd : fds) {
    setCloseOnExec(fd);
    setBlocking(fd, false);
  }
}

void drain(int fd) {
  char buf[256];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// Whether the client wants the connection kept after this request: HTTP/1.1 unless it says close,
// HTTP/1.0 only when it asks.
bool keepAliveAsked(const RequestHead& head) {
  // "Keep-Alive, Upgrade" is lowered and split at the comma into "keep-alive" and "upgrade", so a
  // word counts only as a whole list element.
  const std::string value = lower(head.header("Connection"));
  auto says = [&](std::string_view word) {
    for (std::string_view rest = value; !rest.empty();) {
      auto comma = rest.find(',');
      if (trimSpace(rest.substr(0, comma)) == word) return true;
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
    return false;
  };
  return head.minorVersion == 1 ? !says("close") : says("keep-alive");
}

// The default also covers HeadFault::none, which arrives here when the head was fine but its body
// framing was invalid.
int refusalStatus(HeadFault fault) {
  switch (fault) {
    case HeadFault::targetTooLong:
      return 414;
    case HeadFault::tooManyFields:
      return 431;
    case HeadFault::version:
      return 505;
    default:
      return 400;
  }
}

}  // namespace

// While busy is set, a worker has the head and the stream; the loop then only watches for a
// hang-up and may cancel ctx.
struct LoopbackServer::Conn {
  int fd = -1;
  std::unique_ptr<ConnStream> strm;
  // The next request as read so far, and how much of it has been searched for the head's end.
  std::string head;
  std::size_t scanned = 0;
  // Since the last complete head (or the accept): the longest waiting is closed first at the cap.
  Clock::time_point waitingSince;
  // When the loop closes the connection unless it is busy: set at the accept, at the first byte of
  // a head and after each kept answer.
  Clock::time_point due;
  bool started = false;
  // A serving thread has it; then only its hang-up is watched.
  bool busy = false;
  bool watching = false;
  std::optional<Context> ctx;
};

LoopbackServer::LoopbackServer(ListenerLimits limits) : limits_(limits) {
  makePipe(stopPipe_);
  makePipe(wakePipe_);
}

// serve must have returned by now: it joins the workers and closes the connections itself, so only
// the listener and the pipes are left.
LoopbackServer::~LoopbackServer() {
  for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1], wakePipe_[0], wakePipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

// With first 47615 and count 20 the ports 47615 to 47634 are tried in order. A failing socket call
// ends the search at once, since another port would not help; a count of zero gives the initial
// error.
std::pair<int, Error> LoopbackServer::bindFirstFree(int first, int count) {
  Error last = Error::fail("no port to listen on");
  for (int port = first; port < first + count; port++) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {0, errnoError("listen tcp", errno)};
    setCloseOnExec(fd);
    // SO_REUSEADDR alone: with SO_REUSEPORT a second agent could share a port that is taken.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, kLoopback, &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, kBacklog) == 0) {
      // acceptAll calls accept until nothing is pending, which on a blocking listener would stall
      // the whole loop.
      setBlocking(fd, false);
      listenFd_ = fd;
      return {port, Error{}};
    }
    // Saved before the close, which may overwrite errno.
    int err = errno ? errno : EADDRINUSE;
    ::close(fd);
    last = errnoError("listen tcp " + std::string(kLoopback) + ":" + std::to_string(port), err);
  }
  return {0, last};
}

void LoopbackServer::onRequest(Handler handler) { handler_ = std::move(handler); }

// Can run more than once, as serve calls it again at its end. Nothing reads the stop byte back, so
// the pipe stays readable for every poller. Notifying under mu_ means a worker that has just seen
// closing_ false cannot miss the wake-up before it waits.
void LoopbackServer::shutdown() {
  closing_ = true;
  root_.cancel();
  if (stopPipe_[1] >= 0) (void)!::write(stopPipe_[1], "x", 1);
  MutexLock lk(mu_);
  ready_.notifyAll();
}

void LoopbackServer::serve() {
  for (std::size_t i = 0; i < limits_.servingThreads; i++) {
    workers_.emplace_back([this, i] {
      nameThisThread(("stv-window-" + std::to_string(i + 1)).c_str());
      work();
    });
  }
  std::vector<pollfd> fds;
  // polled[i] belongs to fds[i + 3], after the two pipes and the listener; both lists must skip
  // the same connections.
  std::vector<Conn*> polled;
  while (!closing_) {
    fds.clear();
    polled.clear();
    fds.push_back({stopPipe_[0], POLLIN, 0});
    fds.push_back({wakePipe_[0], POLLIN, 0});
    const bool accepting = Clock::now() >= acceptPausedUntil_;
    // poll ignores a negative descriptor, so a pause in accepting keeps the listener's slot and
    // the indexes after it.
    fds.push_back({accepting ? listenFd_ : -1, POLLIN, 0});
    for (auto& c : conns_) {
      if (c->busy && !c->watching) continue;
      fds.push_back({c->fd, c->busy ? kHangupEvents : static_cast<short>(POLLIN), 0});
      polled.push_back(c.get());
    }
    int rc = ::poll(fds.data(), fds.size(), pollTimeoutMs());
    if (rc < 0 && errno != EINTR) break;
    if (closing_ || fds[0].revents) break;
    if (fds[1].revents) {
      drain(wakePipe_[0]);
      takeFinished();
    }
    // takeFinished may have closed a polled connection or dispatched its next request since the
    // poll, hence the fresh look at busy and fd. Closed records stay in conns_ until the end of
    // the pass, which keeps these pointers valid.
    for (std::size_t i = 0; i < polled.size(); i++) {
      short ev = fds[i + 3].revents;
      if (!ev) continue;
      Conn& c = *polled[i];
      if (c.busy) {
        watchHangup(c, ev);
      } else if (c.fd >= 0) {
        readHead(c);
      }
    }
    if (fds[2].revents) acceptAll();
    closeExpired();
    std::erase_if(conns_, [](const auto& c) { return c->fd < 0; });
  }
  // Also reached when poll fails, so the workers must be told to stop before the join. Sockets are
  // closed only after it, when no worker can still be using one.
  shutdown();
  for (auto& w : workers_) w.join();
  workers_.clear();
  for (auto& c : conns_) {
    if (c->fd >= 0) ::close(c->fd);
  }
  conns_.clear();
}

// A descriptor limit of 100 gives min(64, 50) = 50 with the default limits, and 256 gives 64. It
// is asked anew for each new connection, and the result is at least 1.
std::size_t LoopbackServer::connectionCap() const {
  rlimit rl{};
  std::size_t cap = limits_.maxConnections;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    cap = std::min<std::size_t>(cap, static_cast<std::size_t>(rl.rlim_cur) / 2);
  }
  return std::max<std::size_t>(cap, 1);
}

void LoopbackServer::acceptAll() {
  for (;;) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd >= 0) {
      admit(fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // Closing a waiting connection frees a descriptor for the next try. If all are busy, accepting
    // pauses: the pending client would keep the listener readable and the loop would spin.
    if (errno == EMFILE || errno == ENFILE) {
      if (evictOldestWaiting()) continue;
      acceptPausedUntil_ = Clock::now() + kAcceptPause;
    }
    return;
  }
}

void LoopbackServer::admit(int fd) {
  const std::size_t cap = connectionCap();
  auto open = [&] {
    return static_cast<std::size_t>(
        std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return c->fd >= 0; }));
  };
  // Evicted records remain in conns_ with fd -1 for the rest of the pass, so only open ones are
  // counted. When every connection is busy, the newcomer is closed instead.
  while (open() >= cap) {
    if (!evictOldestWaiting()) {
      ::close(fd);
      return;
    }
  }
  prepareAccepted(fd);
  auto c = std::make_unique<Conn>();
  c->fd = fd;
  c->strm = std::make_unique<ConnStream>(fd, stopPipe_[0], kWriteTimeout);
  c->waitingSince = Clock::now();
  c->due = c->waitingSince + limits_.headTimeout;
  conns_.push_back(std::move(c));
}

// Age counts from waitingSince, not from the last byte, so sending a head in small pieces does not
// protect a connection.
bool LoopbackServer::evictOldestWaiting() {
  Conn* oldest = nullptr;
  for (auto& c : conns_) {
    if (c->busy || c->fd < 0) continue;
    if (!oldest || c->waitingSince < oldest->waitingSince) oldest = c.get();
  }
  if (!oldest) return false;
  close(*oldest);
  return true;
}

void LoopbackServer::readHead(Conn& c) {
  char buf[kReadChunk];
  // Leaves room for one byte past the limit, so that headArrived can see the excess. With 65536
  // allowed and 65000 held, room is 537; it never falls to 0, which would make recv return 0 and
  // look like a hang-up.
  const std::size_t room = limits_.maxHeadBytes + 1 - std::min(c.head.size(), limits_.maxHeadBytes);
  ssize_t n = ::recv(c.fd, buf, std::min(sizeof buf, room), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) return close(c);
  // Only the first byte moves the deadline; later ones do not extend it, so headTimeout covers the
  // whole head.
  if (!c.started) {
    c.started = true;
    c.due = Clock::now() + limits_.headTimeout;
  }
  c.head.append(buf, static_cast<std::size_t>(n));
  headArrived(c);
}

void LoopbackServer::headArrived(Conn& c) {
  // Steps back 3 bytes because the 4-byte end mark may be split between reads: with "\r\n\r" at 7
  // to 9 and scanned 10, the search starts at 7 and finds the mark once "\n" arrives.
  const std::size_t end = c.head.find(kHeadEnd, c.scanned >= 3 ? c.scanned - 3 : 0);
  if (end != std::string::npos && end + kHeadEnd.size() <= limits_.maxHeadBytes) return dispatch(c);
  if (end != std::string::npos || c.head.size() > limits_.maxHeadBytes) {
    (void)!::send(c.fd, kHeadTooLarge.data(), kHeadTooLarge.size(), MSG_DONTWAIT | kSendFlags);
    return close(c);
  }
  c.scanned = c.head.size();
}

// The flags and the context are set before the push, since a worker may take the connection as
// soon as the lock is free. Being a child of root_, the context also ends at shutdown.
void LoopbackServer::dispatch(Conn& c) {
  c.busy = true;
  c.watching = true;
  c.ctx = root_.child();
  MutexLock lk(mu_);
  queue_.push_back(&c);
  ready_.notifyOne();
}

// A hang-up only cancels the context; the descriptor stays open until the worker has handed the
// connection back.
void LoopbackServer::watchHangup(Conn& c, short revents) {
  bool gone = revents & (POLLHUP | POLLERR);
#ifdef POLLRDHUP
  gone = gone || (revents & POLLRDHUP);
#else
  if (!gone && (revents & POLLIN)) {
    char b;
    // Peeked, not taken: the byte belongs to the request's body or to the next request.
    ssize_t n = ::recv(c.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    gone = n <= 0;
  }
#endif
  // Once the client has sent more, the request's own reads take over; watching would only spin.
  c.watching = false;
  if (gone) c.ctx->cancel();
}

void LoopbackServer::takeFinished() {
  std::vector<Finished> done;
  {
    // The list is swapped out and the lock released first, because headArrived below can reach
    // dispatch, which takes the same lock.
    MutexLock lk(mu_);
    done.swap(finished_);
  }
  for (auto& f : done) {
    Conn& c = *f.conn;
    c.busy = false;
    c.watching = false;
    c.ctx.reset();
    if (!f.keep) {
      close(c);
      continue;
    }
    c.head = std::move(f.leftover);
    c.scanned = 0;
    c.started = !c.head.empty();
    c.waitingSince = Clock::now();
    c.due = c.waitingSince + (c.started ? limits_.headTimeout : limits_.idle);
    // A client may send its next request early. Those bytes have already left the socket, so poll
    // would not report them and they must be searched now.
    if (c.started) headArrived(c);
  }
}

// Setting fd to -1 marks the record for removal at the end of the pass and makes a second close
// harmless.
void LoopbackServer::close(Conn& c) {
  if (c.fd < 0) return;
  ::close(c.fd);
  c.fd = -1;
  c.head.clear();
  c.head.shrink_to_fit();
}

void LoopbackServer::closeExpired() {
  const auto now = Clock::now();
  for (auto& c : conns_) {
    if (!c->busy && c->fd >= 0 && c->due <= now) close(*c);
  }
}

int LoopbackServer::pollTimeoutMs() const {
  const auto now = Clock::now();
  auto next = Clock::time_point::max();
  for (const auto& c : conns_) {
    if (!c->busy && c->fd >= 0) next = std::min(next, c->due);
  }
  if (acceptPausedUntil_ > now) next = std::min(next, acceptPausedUntil_);
  // Nothing falls due: an idle window does not wake the process at all.
  if (next == Clock::time_point::max()) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  // The cast cuts fractions off: 0.4 ms left becomes 0, and without the added 1 the loop would
  // spin until the deadline. An overdue one gives 0 or 1, and the upper bound merely causes an
  // extra pass.
  return static_cast<int>(std::clamp<long long>(ms + 1, 0, 60000));
}

void LoopbackServer::work() {
  for (;;) {
    Conn* c = nullptr;
    {
      MutexLock lk(mu_);
      while (!closing_ && queue_.empty()) ready_.wait(mu_);
      // Tested before the queue is used, so requests still queued at a stop are dropped
      // unanswered.
      if (closing_) return;
      c = queue_.front();
      queue_.pop_front();
    }
    // The result is listed before the wake byte is written, so the loop finds it when it wakes.
    Finished f = serveOne(*c, std::move(c->head));
    {
      MutexLock lk(mu_);
      finished_.push_back(std::move(f));
    }
    (void)!::write(wakePipe_[1], "x", 1);
  }
}

// The loop dispatches only a head whose end mark it has found, so the find succeeds. With 120
// bytes buffered and a head of 100, the other 20 go to the stream as the start of the body or of
// the next request.
LoopbackServer::Finished LoopbackServer::serveOne(Conn& c, std::string buffered) {
  const std::size_t headEnd = buffered.find(kHeadEnd) + kHeadEnd.size();
  const ParsedHead parsed = parseRequestHead(std::string_view(buffered).substr(0, headEnd));
  c.strm->begin(buffered.substr(headEnd), Clock::now() + limits_.headTimeout);
  const BodyFraming framing = bodyFraming(parsed.head);
  if (parsed.fault != HeadFault::none || framing.kind == BodyFraming::invalid) {
    // What follows a head that was refused cannot be told apart from a next request.
    (void)c.strm->writeAll(refusalText(refusalStatus(parsed.fault)));
    return {&c, false, {}};
  }
  const RequestHead& head = parsed.head;
  // unread decides whether the connection can be kept: body bytes left on it would be taken for
  // the next head.
  bool unread = framing.kind != BodyFraming::none, tried = false;
  const BodyFn body = [&](std::size_t limit) -> std::optional<std::string> {
    if (tried) return std::nullopt;
    tried = true;
    if (!unread) return std::string();
    // Sent only when the handler asks for the body, so a request refused earlier never invites the
    // client to send it.
    if (lower(head.header("Expect")) == "100-continue" && !c.strm->writeAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      return std::nullopt;
    }
    BodyRead got = readBody(*c.strm, framing, limit);
    unread = got.status != BodyRead::ok;
    if (unread) return std::nullopt;
    return std::move(got.data);
  };
  HttpReply reply;
  try {
    handler_(head, *c.ctx, body, reply);
  } catch (...) {
    // Discards whatever the handler had filled in; marking the body unread makes the connection
    // close after the 500.
    reply = HttpReply{};
    reply.status = 500;
    unread = true;
  }
  applyRange(head, reply);
  const bool keep = !unread && keepAliveAsked(head) && !closing_;
  bool sent = c.strm->writeAll(replyHead(reply, keep));
  // A HEAD request gets the head of the full reply, but no content after it.
  if (sent && head.method != "HEAD") sent = c.strm->writeAll(reply.content());
  return {&c, keep && sent, keep && sent ? c.strm->leftover() : std::string()};
}

}  // namespace stv
