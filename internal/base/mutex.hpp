#pragma once
// A mutex the compiler can check: with clang's -Wthread-safety, reading a member marked
// STV_GUARDED_BY(mu_) without holding mu_, or calling a STV_REQUIRES(mu_) function without it, fails
// the build. Other compilers see plain std::mutex and std::condition_variable.
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define STV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define STV_THREAD_ANNOTATION(x)
#endif

#define STV_CAPABILITY(x) STV_THREAD_ANNOTATION(capability(x))
#define STV_SCOPED_CAPABILITY STV_THREAD_ANNOTATION(scoped_lockable)
#define STV_GUARDED_BY(x) STV_THREAD_ANNOTATION(guarded_by(x))
#define STV_PT_GUARDED_BY(x) STV_THREAD_ANNOTATION(pt_guarded_by(x))
#define STV_REQUIRES(...) STV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define STV_EXCLUDES(...) STV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define STV_ACQUIRE(...) STV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define STV_RELEASE(...) STV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define STV_TRY_ACQUIRE(...) STV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define STV_NO_THREAD_SAFETY_ANALYSIS STV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace stv {

class STV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() STV_ACQUIRE() { mu_.lock(); }
  void unlock() STV_RELEASE() { mu_.unlock(); }
  bool tryLock() STV_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds mu for its scope; unlock and lock let go of it for a stretch in between (as around a call
// that must not run under it).
class STV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) STV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() STV_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() STV_RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() STV_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable over Mutex. The waits take the mutex the caller holds and may wake without
// a notification, so callers loop on their condition, which the analysis then checks under the
// lock: while (!ready_) cv_.wait(mu_);
class CondVar {
 public:
  void wait(Mutex& mu) STV_REQUIRES(mu) {
    std::unique_lock lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // False when deadline passed.
  template <class Clock, class Duration>
  bool waitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) STV_REQUIRES(mu) {
    std::unique_lock lk(mu.mu_, std::adopt_lock);
    bool notified = cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
    lk.release();
    return notified;
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace stv
