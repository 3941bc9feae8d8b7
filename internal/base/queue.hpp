#pragma once
// A bounded first-in-first-out queue and a capacity-one wake signal, both cancellable.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.hpp"

namespace stv {

template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}

  // Never blocks: false when the queue is full.
  bool tryPush(T v) {
    {
      std::lock_guard lk(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for an item or until ctx ends (then nullopt).
  std::optional<T> pop(const Context& ctx) {
    auto id = ctx.onCancel([this] {
      // Taking the lock orders the notification after a waiter's check of done().
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::optional<T> out;
    {
      std::unique_lock lk(mu_);
      auto ready = [&] { return !items_.empty() || ctx.done(); };
      if (auto dl = ctx.deadline()) {
        cv_.wait_until(lk, *dl, ready);
      } else {
        cv_.wait(lk, ready);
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
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

// Holds at most one pending wake-up; kick never blocks.
class Signal {
 public:
  void kick() {
    {
      std::lock_guard lk(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }

  // True when a kick was taken; false after the timeout or when ctx ends.
  bool wait(const Context& ctx, Clock::duration timeout) {
    auto id = ctx.onCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    auto until = Clock::now() + timeout;
    if (auto dl = ctx.deadline(); dl && *dl < until) until = *dl;
    bool got = false;
    {
      std::unique_lock lk(mu_);
      cv_.wait_until(lk, until, [&] { return pending_ || ctx.done(); });
      if (pending_ && !ctx.done()) {
        pending_ = false;
        got = true;
      }
    }
    ctx.removeOnCancel(id);
    return got;
  }

  bool pending() const {
    std::lock_guard lk(mu_);
    return pending_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace stv
