#pragma once
// Cancellation and deadlines shared by a tree of operations.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/mutex.hpp"
#include "base/time_source.hpp"

namespace stv {

class Context {
 public:
  enum class Reason { None, Cancelled, DeadlineExceeded };

  // A root context that ends only when cancelled; its family tells and waits the time by time.
  static Context background(std::shared_ptr<const TimeSource> time = systemTime());

  // Children end with their parent; they may end earlier on their own.
  Context child() const;
  Context withTimeout(Clock::duration d) const;
  Context withDeadline(Clock::time_point t) const;

  // When it returns, every onCancel callback has run, also when another thread cancelled first.
  void cancel() const;
  bool done() const { return reason() != Reason::None; }
  Reason reason() const;
  std::optional<Clock::time_point> deadline() const;

  // The time as this context's family counts it.
  const TimeSource& time() const;
  Clock::time_point now() const { return time().now(); }
  std::int64_t unixNow() const { return time().unixNow(); }

  // Sleeps for d; returns false early when the context ends (true = full wait elapsed).
  bool sleepFor(Clock::duration d) const;
  // Blocks until the context ends.
  void wait() const;

  // Runs fn once when the context is cancelled (not on a deadline), or at once if it already is.
  // Returns an id for removeOnCancel. fn must not block.
  std::uint64_t onCancel(std::function<void()> fn) const;
  // After it returns, fn is not running and will not run.
  void removeOnCancel(std::uint64_t id) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Context derive(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<State> s_;
};

}  // namespace stv
