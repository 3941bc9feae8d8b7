#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.hpp"
#include "base/queue.hpp"
#include "manual_time.hpp"

using namespace std::chrono_literals;
using stv::Clock;
using stv::Context;

TEST(Context, CancelReachesChildrenButNotParent) {
  Context root = Context::background();
  Context mid = root.child();
  Context leaf = mid.withTimeout(1h);
  mid.cancel();
  EXPECT_FALSE(root.done());
  EXPECT_TRUE(mid.done());
  // leaf has an hour of its own left, so Cancelled shows that the end came down from mid together
  // with its reason.
  EXPECT_EQ(leaf.reason(), Context::Reason::Cancelled);
  // A child made from an ended context is ended at once.
  EXPECT_TRUE(mid.child().done());
}

TEST(Context, DeadlineEndsContextAndIsInheritedWhenEarlier) {
  Context root = Context::background();
  Context shortLived = root.withTimeout(30ms);
  // Asking for an hour under a parent that ends in 30ms gains nothing: the earlier deadline wins,
  // so both compare equal below.
  Context longer = shortLived.withTimeout(1h);
  ASSERT_TRUE(longer.deadline().has_value());
  EXPECT_EQ(*longer.deadline(), *shortLived.deadline());
  auto t0 = Clock::now();
  // False means the context ended before the sleep was over, here after about 30ms of the 10s. A
  // sleep that runs its full length gives true.
  EXPECT_FALSE(longer.sleepFor(10s));
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(longer.reason(), Context::Reason::DeadlineExceeded);
}

TEST(Context, SleepEndsEarlyOnCancelFromAnotherThread) {
  Context ctx = Context::background().child();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto t0 = Clock::now();
  EXPECT_FALSE(ctx.sleepFor(10s));
  EXPECT_LT(Clock::now() - t0, 2s);
  t.join();
  EXPECT_TRUE(Context::background().sleepFor(1ms));
}

TEST(Context, OnCancelRunsOnceAndRemovedCallbacksDoNot) {
  Context ctx = Context::background();
  int calls = 0, removedCalls = 0;
  ctx.onCancel([&] { calls++; });
  auto id = ctx.onCancel([&] { removedCalls++; });
  ctx.removeOnCancel(id);
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removedCalls, 0);
  ctx.onCancel([&] { calls++; });  // already cancelled: runs at once
  EXPECT_EQ(calls, 2);
}

// A request's wake-up callback uses a handle that the request frees once removeOnCancel returns.
TEST(Context, RemoveOnCancelWaitsForACallbackAlreadyRunning) {
  Context ctx = Context::background().child();
  std::atomic<bool> started{false}, finished{false};
  // The 50ms keep the callback running while removeOnCancel is called below. If that call returned
  // without waiting, finished would still be false.
  auto id = ctx.onCancel([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { ctx.cancel(); });
  while (!started) std::this_thread::yield();
  ctx.removeOnCancel(id);
  EXPECT_TRUE(finished);
  canceller.join();

  // Removing from within a callback does not wait for itself.
  Context other = Context::background().child();
  // Declared before the callback because the lambda reads it by reference; it holds the real id by
  // the time cancel() runs the callback.
  std::uint64_t self = 0;
  self = other.onCancel([&] { other.removeOnCancel(self); });
  other.cancel();
}

// At stop, one thread cancels on a signal and another cancels the job and ends the process: the
// second must not return before the first has interrupted what the callbacks interrupt.
TEST(Context, ASecondCancelReturnsOnlyOnceTheCallbacksHaveRun) {
  Context parent = Context::background();
  Context job = parent.child();
  std::atomic<bool> started{false}, finished{false};
  job.onCancel([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread signalThread([&] { parent.cancel(); });
  while (!started) std::this_thread::yield();
  // The callback is already running on signalThread through the parent, so this call has nothing
  // left to start and must wait for it to end.
  job.cancel();
  EXPECT_TRUE(finished);
  signalThread.join();
}

TEST(Queue, BoundedFifoAndCancellablePop) {
  stv::Queue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));
  Context ctx = Context::background().child();
  EXPECT_EQ(q.pop(ctx), 1);
  EXPECT_EQ(q.pop(ctx), 2);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto t0 = Clock::now();
  // Both items are gone, so pop blocks until the cancel and then gives nullopt instead of a value.
  EXPECT_EQ(q.pop(ctx), std::nullopt);
  EXPECT_LT(Clock::now() - t0, 2s);
  t.join();
}

TEST(Queue, PopWakesForAPushFromAnotherThread) {
  stv::Queue<std::string> q(16);
  Context ctx = Context::background();
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    q.tryPush("job");
  });
  EXPECT_EQ(q.pop(ctx), "job");
  t.join();
}

TEST(Signal, HoldsAtMostOneKick) {
  stv::Signal s;
  Context ctx = Context::background();
  s.kick();
  s.kick();
  // Two kicks before a wait merge into one: the first wait takes it at once, the second finds
  // nothing and times out after 10ms.
  EXPECT_TRUE(s.wait(ctx, 1s));
  EXPECT_FALSE(s.wait(ctx, 10ms));
}

TEST(Signal, WaitEndsOnCancelAndTimeout) {
  stv::Signal s;
  Context ctx = Context::background().child();
  auto t0 = Clock::now();
  EXPECT_FALSE(s.wait(ctx, 20ms));
  EXPECT_GE(Clock::now() - t0, 20ms);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  t0 = Clock::now();
  EXPECT_FALSE(s.wait(ctx, 10s));
  EXPECT_LT(Clock::now() - t0, 2s);
  t.join();
}

// A family of contexts tells, waits and ends by its own time source: moved an hour on by a test,
// a deadline an hour away has come and a sleep of ten minutes is over, at once.
TEST(Context, DeadlinesAndSleepsFollowTheFamilysTime) {
  auto time = std::make_shared<stv::test::ManualTime>();
  const stv::Context root = stv::Context::background(time);
  const stv::Context hour = root.child().withTimeout(std::chrono::hours(1));
  const std::int64_t unixBefore = root.unixNow();
  EXPECT_FALSE(hour.done());
  std::atomic<bool> slept{false};
  std::thread sleeper([&] { slept = root.sleepFor(std::chrono::minutes(10)); });
  ASSERT_TRUE(time->settle(1));
  EXPECT_FALSE(slept);
  time->advance(std::chrono::hours(1));
  sleeper.join();
  EXPECT_TRUE(slept) << "the full ten minutes passed";
  EXPECT_EQ(hour.reason(), stv::Context::Reason::DeadlineExceeded);
  EXPECT_EQ(root.unixNow() - unixBefore, 3600) << "the calendar moved with it";
  stv::Signal wake;
  EXPECT_FALSE(wake.wait(hour, std::chrono::minutes(1))) << "ends with the deadline that came";
}
