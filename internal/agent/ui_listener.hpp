#pragma once
// The HTTP server under the window: loopback only, a taken port refused rather than shared, each
// request head given a deadline so that a slow client cannot hold a serving thread for long, and
// connections that sleep (no polling) between requests.
#include <httplib.h>

#include <atomic>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"

namespace stv {

class LoopbackServer : public httplib::Server {
 public:
  // headTimeout: how long a request head may take; idle: how long a connection waits for its next
  // request.
  LoopbackServer(Clock::duration headTimeout, Clock::duration idle);
  ~LoopbackServer() override;

  // Binds 127.0.0.1 on the first of count ports from first that is free; the port, or the error
  // of the last attempt.
  std::pair<int, Error> bindFirstFree(int first, int count);

  // Runs handler as the pre-routing handler, once the head of a request is in.
  void onHead(HandlerWithResponse handler);

  // Stops accepting and wakes every connection that waits, so that serving ends soon.
  void shutdown();

 private:
  bool process_and_close_socket(socket_t sock) override;
  Clock::duration headTimeout_;
  Clock::duration idle_;
  int wake_[2] = {-1, -1};  // written once by shutdown; every wait also watches it
  std::atomic<bool> closing_{false};
};

}  // namespace stv
