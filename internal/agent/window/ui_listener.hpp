#pragma once
// The HTTP server under the window. Whatever arrives on its port, the window stays usable: one
// thread waits for every connection until a whole request head is in (a head is bounded in bytes and
// time), and only then does a serving thread take it; open connections are capped, and at the cap
// the one that has waited longest without a complete head is closed. A request's context ends when
// its client hangs up, so that abandoned work stops. The requests are read here, not by a library:
// what arrives is plain HTTP/1.x within the limits, or it is refused.
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "agent/window/http_body.hpp"
#include "agent/window/http_head.hpp"
#include "agent/window/http_reply.hpp"
#include "agent/window/ui_limits.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/mutex.hpp"

namespace stv {

class LoopbackServer {
 public:
  // A request's handler: its context ends when the client hangs up or the server stops; body gives
  // the body once, and a body left unread ends the connection after the answer.
  using Handler =
      std::function<void(const RequestHead& head, const Context& ctx, const BodyFn& body, HttpReply& reply)>;

  explicit LoopbackServer(ListenerLimits limits);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds 127.0.0.1 on the first of count ports from first that is free; the port, or the error
  // of the last attempt.
  std::pair<int, Error> bindFirstFree(int first, int count);

  // Runs handler for every request, once its head is in; set before serve.
  void onRequest(Handler handler);

  // Serves on the calling thread until shutdown.
  void serve();

  // Stops accepting, ends every request's context and wakes every wait, so that serving ends soon.
  void shutdown();

 private:
  struct Conn;
  struct Finished {
    Conn* conn;
    bool keep;
    std::string leftover;
  };

  void acceptAll();
  void admit(int fd);
  bool evictOldestWaiting();
  void readHead(Conn& c);
  void headArrived(Conn& c);
  void dispatch(Conn& c);
  void watchHangup(Conn& c, short revents);
  void takeFinished();
  void close(Conn& c);
  void closeExpired();
  int pollTimeoutMs() const;
  std::size_t connectionCap() const;

  void work();
  Finished serveOne(Conn& c, std::string buffered);

  ListenerLimits limits_;
  Handler handler_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};  // written once by shutdown; every wait also watches it
  int wakePipe_[2] = {-1, -1};  // a serving thread finished with a connection
  std::atomic<bool> closing_{false};
  Context root_ = Context::background();
  Clock::time_point acceptPausedUntil_{};

  // Owned by the serving loop alone.
  std::vector<std::unique_ptr<Conn>> conns_;

  // Handed between the loop and the serving threads.
  Mutex mu_;
  CondVar ready_;
  std::deque<Conn*> queue_ STV_GUARDED_BY(mu_);
  std::vector<Finished> finished_ STV_GUARDED_BY(mu_);
  std::vector<std::thread> workers_;  // started and joined by the serving loop
};

}  // namespace stv
