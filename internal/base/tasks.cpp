#include "base/tasks.hpp"

#include <system_error>
#include <thread>

namespace stv {

TaskGroup::~TaskGroup() {
  MutexLock lk(mu_);
  closing_ = true;
  waiting_.clear();
  while (threads_ != 0) idle_.wait(mu_);
}

bool TaskGroup::tryRun(std::function<void()> fn) {
  MutexLock lk(mu_);
  if (closing_ || waiting_.size() >= maxWaiting_) return false;
  waiting_.push_back(std::move(fn));
  if (threads_ < maxThreads_) {
    try {
      std::thread([this] { serve(); }).detach();
      threads_++;
    } catch (const std::system_error&) {
      // Without a new thread the task still runs once a running thread is free; with none, drop it.
      if (threads_ == 0) {
        waiting_.pop_back();
        return false;
      }
    }
  }
  return true;
}

void TaskGroup::serve() {
  MutexLock lk(mu_);
  while (!waiting_.empty()) {
    auto fn = std::move(waiting_.front());
    waiting_.pop_front();
    lk.unlock();
    fn();
    fn = nullptr;
    lk.lock();
  }
  threads_--;
  // Notified under the lock: the destructor cannot finish before this thread lets go of mu_.
  idle_.notifyAll();
}

}  // namespace stv
