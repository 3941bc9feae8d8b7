#pragma once
// A small pool for short independent tasks: a bounded list of waiting tasks served by at most a
// few threads, which end when the list is empty. Destruction drops waiting tasks and waits for
// the running ones.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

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
  void serve();
  const std::size_t maxThreads_;
  const std::size_t maxWaiting_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> waiting_;
  std::size_t threads_ = 0;
  bool closing_ = false;
};

}  // namespace stv
