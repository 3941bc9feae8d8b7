/*
 * Runs a loop on its own thread under a child context, which stop cancels before joining.
 */
#include "base/service_thread.hpp"

#include "base/thread_name.hpp"

namespace stv {

void ServiceThread::start(const char* name, const Context& parent, std::function<void(const Context&)> loop) {
  // Assigning to a std::thread that is still joinable would terminate the process.
  stop();
  ctx_ = parent.child();
  thread_ = std::thread([name, ctx = *ctx_, loop = std::move(loop)] {
    nameThisThread(name);
    loop(ctx);
  });
}

void ServiceThread::stop() {
  if (ctx_) ctx_->cancel();
  if (thread_.joinable()) thread_.join();
  ctx_.reset();
}

}  // namespace stv
