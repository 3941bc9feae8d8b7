#pragma once
// A bounded first-in-first-out queue and a capacity-one wake signal, both cancellable.
#include <cstddef>
#include <deque>
#include <optional>

#include "base/context.hpp"
#include "base/mutex.hpp"

namespace stv {

template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}

  // Never blocks: false when the queue is full.
  bool tryPush(T v) {
    {
      MutexLock lk(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notifyOne();
    return true;
  }

  // Waits for an item or until ctx ends (then nullopt).
  std::optional<T> pop(const Context& ctx) {
    auto id = ctx.onCancel([this] {
      // Taking the lock orders the notification after a waiter's check of done().
      MutexLock lk(mu_);
      cv_.notifyAll();
    });
    std::optional<T> out;
    {
      MutexLock lk(mu_);
      if (auto dl = ctx.deadline()) {
        while (items_.empty() && !ctx.done() && ctx.time().waitUntil(cv_, mu_, *dl)) {
        }
      } else {
        while (items_.empty() && !ctx.done()) cv_.wait(mu_);
      }
      if (!items_.empty() && !ctx.done()) {
        out = std::move(items_.front());
        items_.pop_front();
      }
    }
    ctx.removeOnCancel(id);
    return out;
  }

  std::size_t size() const {
    MutexLock lk(mu_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> items_ STV_GUARDED_BY(mu_);
};

// Holds at most one pending wake-up; kick never blocks.
class Signal {
 public:
  void kick() {
    {
      MutexLock lk(mu_);
      pending_ = true;
    }
    cv_.notifyOne();
  }

  // True when a kick was taken; false after the timeout or when ctx ends.
  bool wait(const Context& ctx, Clock::duration timeout) {
    auto id = ctx.onCancel([this] {
      MutexLock lk(mu_);
      cv_.notifyAll();
    });
    auto until = ctx.now() + timeout;
    if (auto dl = ctx.deadline(); dl && *dl < until) until = *dl;
    bool got = false;
    {
      MutexLock lk(mu_);
      while (!pending_ && !ctx.done() && ctx.time().waitUntil(cv_, mu_, until)) {
      }
      if (pending_ && !ctx.done()) {
        pending_ = false;
        got = true;
      }
    }
    ctx.removeOnCancel(id);
    return got;
  }

  bool pending() const {
    MutexLock lk(mu_);
    return pending_;
  }

 private:
  mutable Mutex mu_;
  CondVar cv_;
  bool pending_ STV_GUARDED_BY(mu_) = false;
};

}  // namespace stv
