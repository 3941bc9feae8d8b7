#include "base/context.hpp"

#include <algorithm>
#include <thread>

namespace stv {

struct Context::State {
  Mutex mu;
  CondVar cv;
  bool cancelled STV_GUARDED_BY(mu) = false;
  // Set by derive before the state is shared, then only read.
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<const TimeSource> time;
  std::shared_ptr<State> parent;
  std::uint64_t parentCallback = 0;
  std::uint64_t nextId STV_GUARDED_BY(mu) = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks STV_GUARDED_BY(mu);
  // cancel() is running the callbacks it took, on this thread.
  bool runningCallbacks STV_GUARDED_BY(mu) = false;
  std::thread::id runner STV_GUARDED_BY(mu);

  ~State() {
    if (parent) {
      MutexLock lk(parent->mu);
      parent->callbacks.erase(parentCallback);
    }
  }

  void cancel() STV_EXCLUDES(mu) {
    std::map<std::uint64_t, std::function<void()>> fns;
    {
      MutexLock lk(mu);
      if (cancelled) {
        // Another thread may still be running the callbacks: what they do (interrupting a child,
        // say) must be done before this cancel returns too, as the caller may end the process.
        if (runningCallbacks && runner != std::this_thread::get_id()) {
          while (runningCallbacks) cv.wait(mu);
        }
        return;
      }
      cancelled = true;
      fns.swap(callbacks);
      runningCallbacks = true;
      runner = std::this_thread::get_id();
    }
    cv.notifyAll();
    for (auto& [id, fn] : fns) fn();
    {
      MutexLock lk(mu);
      runningCallbacks = false;
    }
    cv.notifyAll();
  }
};

Context Context::background(std::shared_ptr<const TimeSource> time) {
  auto s = std::make_shared<State>();
  s->time = std::move(time);
  return Context(s);
}

Context Context::derive(std::optional<Clock::time_point> deadline) const {
  auto s = std::make_shared<State>();
  auto parentDeadline = this->deadline();
  if (parentDeadline && (!deadline || *parentDeadline < *deadline)) deadline = parentDeadline;
  s->deadline = deadline;
  s->time = s_->time;
  std::weak_ptr<State> weak = s;
  s->parent = s_;
  s->parentCallback = onCancel([weak] {
    if (auto c = weak.lock()) c->cancel();
  });
  return Context(s);
}

Context Context::child() const { return derive(std::nullopt); }
Context Context::withTimeout(Clock::duration d) const { return derive(now() + d); }
Context Context::withDeadline(Clock::time_point t) const { return derive(t); }

void Context::cancel() const { s_->cancel(); }

Context::Reason Context::reason() const {
  MutexLock lk(s_->mu);
  if (s_->cancelled) return Reason::Cancelled;
  if (s_->deadline && s_->time->now() >= *s_->deadline) return Reason::DeadlineExceeded;
  return Reason::None;
}

std::optional<Clock::time_point> Context::deadline() const {
  MutexLock lk(s_->mu);
  return s_->deadline;
}

const TimeSource& Context::time() const { return *s_->time; }

bool Context::sleepFor(Clock::duration d) const {
  auto until = now() + d;
  MutexLock lk(s_->mu);
  bool limitedByDeadline = s_->deadline && *s_->deadline < until;
  auto end = limitedByDeadline ? *s_->deadline : until;
  while (!s_->cancelled && s_->time->waitUntil(s_->cv, s_->mu, end)) {
  }
  return !s_->cancelled && !limitedByDeadline;
}

void Context::wait() const {
  MutexLock lk(s_->mu);
  if (s_->deadline) {
    while (!s_->cancelled && s_->time->waitUntil(s_->cv, s_->mu, *s_->deadline)) {
    }
  } else {
    while (!s_->cancelled) s_->cv.wait(s_->mu);
  }
}

std::uint64_t Context::onCancel(std::function<void()> fn) const {
  {
    MutexLock lk(s_->mu);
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
  MutexLock lk(s_->mu);
  s_->callbacks.erase(id);
  // cancel() may already have taken the callback and be running it: what it uses must stay alive
  // until it returns. The cancelling thread itself cannot wait for itself.
  if (s_->runningCallbacks && s_->runner != std::this_thread::get_id()) {
    while (s_->runningCallbacks) s_->cv.wait(s_->mu);
  }
}

}  // namespace stv
