#pragma once
// The HTTP server under the window. Whatever arrives on its port, the window stays usable: one
// thread waits for every connection until a whole request head is in (a head is bounded in bytes and
// time), and only then does a serving thread take it; open connections are capped, and at the cap
// the one that has waited longest without a complete head is closed. A request's context ends when
// its client hangs up, so that abandoned work stops.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "agent/window/ui_limits.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace stv {

class LoopbackServer : public httplib::Server {
 public:
  explicit LoopbackServer(ListenerLimits limits);
  ~LoopbackServer() override;

  // Binds 127.0.0.1 on the first of count ports from first that is free; the port, or the error
  // of the last attempt.
  std::pair<int, Error> bindFirstFree(int first, int count);

  // Runs handler as the pre-routing handler, once the head of a request is in.
  void onHead(HandlerWithResponse handler);

  // Serves on the calling thread until shutdown.
  void serve();

  // Stops accepting, ends every request's context and wakes every wait, so that serving ends soon.
  void shutdown();

  // The context of the request handled on the calling thread: it ends when the client hangs up or
  // the server stops. Outside a request, a context that never ends.
  static const Context& requestContext();
  // Ends the connection after the request handled on the calling thread has been answered.
  static void closeAfterRequest();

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
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};  // written once by shutdown; every wait also watches it
  int wakePipe_[2] = {-1, -1};  // a serving thread finished with a connection
  std::atomic<bool> closing_{false};
  Context root_ = Context::background();
  Clock::time_point acceptPausedUntil_{};

  // Owned by the serving loop alone.
  std::vector<std::unique_ptr<Conn>> conns_;

  // Handed between the loop and the serving threads.
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Conn*> queue_;
  std::vector<Finished> finished_;
  std::vector<std::thread> workers_;
};

}  // namespace stv
