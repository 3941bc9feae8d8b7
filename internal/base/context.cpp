#include "base/context.hpp"

#include <algorithm>
#include <thread>

namespace stv {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  std::uint64_t parentCallback = 0;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // cancel() is running the callbacks it took, on this thread.
  bool runningCallbacks = false;
  std::thread::id runner;

  ~State() {
    if (parent) {
      std::lock_guard lk(parent->mu);
      parent->callbacks.erase(parentCallback);
    }
  }

  void cancel() {
    std::map<std::uint64_t, std::function<void()>> fns;
    {
      std::unique_lock lk(mu);
      if (cancelled) {
        // Another thread may still be running the callbacks: what they do (interrupting a child,
        // say) must be done before this cancel returns too, as the caller may end the process.
        if (runningCallbacks && runner != std::this_thread::get_id()) {
          cv.wait(lk, [&] { return !runningCallbacks; });
        }
        return;
      }
      cancelled = true;
      fns.swap(callbacks);
      runningCallbacks = true;
      runner = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : fns) fn();
    {
      std::lock_guard lk(mu);
      runningCallbacks = false;
    }
    cv.notify_all();
  }
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::derive(std::optional<Clock::time_point> deadline) const {
  auto s = std::make_shared<State>();
  auto parentDeadline = this->deadline();
  if (parentDeadline && (!deadline || *parentDeadline < *deadline)) deadline = parentDeadline;
  s->deadline = deadline;
  std::weak_ptr<State> weak = s;
  s->parent = s_;
  s->parentCallback = onCancel([weak] {
    if (auto c = weak.lock()) c->cancel();
  });
  return Context(s);
}

Context Context::child() const { return derive(std::nullopt); }
Context Context::withTimeout(Clock::duration d) const { return derive(Clock::now() + d); }
Context Context::withDeadline(Clock::time_point t) const { return derive(t); }

void Context::cancel() const { s_->cancel(); }

Context::Reason Context::reason() const {
  std::lock_guard lk(s_->mu);
  if (s_->cancelled) return Reason::Cancelled;
  if (s_->deadline && Clock::now() >= *s_->deadline) return Reason::DeadlineExceeded;
  return Reason::None;
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::sleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lk(s_->mu);
  bool limitedByDeadline = s_->deadline && *s_->deadline < until;
  auto end = limitedByDeadline ? *s_->deadline : until;
  bool cancelled = s_->cv.wait_until(lk, end, [&] { return s_->cancelled; });
  return !cancelled && !limitedByDeadline;
}

void Context::wait() const {
  std::unique_lock lk(s_->mu);
  if (s_->deadline) {
    s_->cv.wait_until(lk, *s_->deadline, [&] { return s_->cancelled; });
  } else {
    s_->cv.wait(lk, [&] { return s_->cancelled; });
  }
}

std::uint64_t Context::onCancel(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->cancelled) {
      auto id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeOnCancel(std::uint64_t id) const {
  std::unique_lock lk(s_->mu);
  s_->callbacks.erase(id);
  // cancel() may already have taken the callback and be running it: what it uses must stay alive
  // until it returns. The cancelling thread itself cannot wait for itself.
  if (s_->runningCallbacks && s_->runner != std::this_thread::get_id()) {
    s_->cv.wait(lk, [&] { return !s_->runningCallbacks; });
  }
}

}  // namespace stv
