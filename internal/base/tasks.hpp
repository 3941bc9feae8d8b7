#pragma once
// A small pool for short independent tasks: a bounded list of waiting tasks served by at most a
// few threads, which end when the list is empty. Destruction drops waiting tasks and waits for
// the running ones.
#include <cstddef>
#include <deque>
#include <functional>

#include "base/mutex.hpp"

namespace stv {

class TaskGroup {
 public:
  TaskGroup(std::size_t maxThreads, std::size_t maxWaiting) : maxThreads_(maxThreads), maxWaiting_(maxWaiting) {}
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // False (fn is dropped) when maxWaiting tasks already wait or no thread can be started.
  bool tryRun(std::function<void()> fn);

 private:
  void serve() STV_EXCLUDES(mu_);
  const std::size_t maxThreads_;
  const std::size_t maxWaiting_;
  Mutex mu_;
  CondVar idle_;
  std::deque<std::function<void()>> waiting_ STV_GUARDED_BY(mu_);
  std::size_t threads_ STV_GUARDED_BY(mu_) = 0;
  bool closing_ STV_GUARDED_BY(mu_) = false;
};

}  // namespace stv
