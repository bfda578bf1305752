// The timer: start/stop results, fixed-count and endless runs, the drift
// compensation, and stopping or releasing a timer from its own listener.
#include "runtime/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "runtime/memory.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records the start time of every listener call; optionally busy for a while
// and returns 1 on a chosen call.
struct Recorder {
  // Guards calls, which the timer's thread appends to while the test thread reads.
  std::mutex mu;
  std::vector<Clock::time_point> calls;
  // This and end_on_call are read without mu, so a test sets them before it starts the timer.
  std::chrono::microseconds busy{0};
  int end_on_call = 0; // 0: never return 1

  static int32_t listen(zel_timer *, void *ctx) {
    auto *r = static_cast<Recorder *>(ctx);
    // Taken before the lock, so that waiting for a reader does not shift the recorded time.
    const auto now = Clock::now();
    size_t n;
    {
      std::lock_guard<std::mutex> lock(r->mu);
      r->calls.push_back(now);
      // Copied under the lock, so the comparison below can do without it.
      n = r->calls.size();
    }
    if (r->busy.count() > 0) {
      // Spins rather than sleeps, since a sleep may overshoot and make the listener's duration
      // inexact.
      while (Clock::now() - now < r->busy) {
      }
    }
    // n is at least 1 here, so an end_on_call of 0 never matches.
    return static_cast<int>(n) == r->end_on_call ? ZEL_TIMER_LISTENER_END : ZEL_TIMER_LISTENER_CONTINUE;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return calls.size();
  }
  // Returns a copy, so the caller can index it while the timer may still be appending.
  std::vector<Clock::time_point> snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  // Polls until at least n calls are recorded or the scaled limit has passed. More than n may have
  // arrived on return, so exact counts need a check of their own.
  bool wait_for(size_t n, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + zel::test::scaled(limit);
    while (count() < n && Clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    return count() >= n;
  }
};

// The timer keeps a pointer to r, so r must outlive it. Callers declare the Recorder first, and
// reverse destruction then releases the timer before it.
zel::Ref<zel_timer> make_timer(uint64_t interval_us, uint32_t count, Recorder &r) {
  auto t = zel::Ref<zel_timer>::adopt(zel_timer_new(interval_us, count));
  EXPECT_TRUE(t);
  if (t) zel_timer_set_listener(t.get(), Recorder::listen, &r);
  return t;
}

TEST(Timer, StartAndStopResults) {
  Recorder r;
  auto t = make_timer(1000000, 0, r);
  EXPECT_EQ(t->wait, 1000000u);
  EXPECT_EQ(zel_timer_stop(t.get()), ZEL_TIMER_ERR_NOT_RUNNING);
  EXPECT_EQ(zel_timer_start(t.get()), ZEL_TIMER_OK);
  EXPECT_EQ(zel_timer_start(t.get()), ZEL_TIMER_ERR_RUNNING);
  EXPECT_EQ(t->running, 1u);
  EXPECT_EQ(zel_timer_stop(t.get()), ZEL_TIMER_OK);
  EXPECT_EQ(t->running, 0u);
  // Stop has also given up the thread object, not just cleared the running flag.
  EXPECT_EQ(t->thread, nullptr);
  EXPECT_EQ(zel_timer_stop(t.get()), ZEL_TIMER_ERR_NOT_RUNNING);
}

TEST(Timer, StopDuringWaitReturnsAtOnceWithoutACall) {
  Recorder r;
  // At ten seconds no call can fall due during the test, and a stop that sat out the wait would
  // far exceed the limit below.
  auto t = make_timer(10000000, 0, r);
  ASSERT_EQ(zel_timer_start(t.get()), ZEL_TIMER_OK);
  std::this_thread::sleep_for(50ms);
  const auto start = Clock::now();
  EXPECT_EQ(zel_timer_stop(t.get()), ZEL_TIMER_OK);
  EXPECT_LT(Clock::now() - start, zel::test::scaled(500ms));
  EXPECT_EQ(r.count(), 0u);
}

TEST(Timer, ReleaseOfRunningTimerStopsIt) {
  Recorder r;
  // Takes the reference out of the Ref, as this test counts references by hand.
  zel_timer *t = make_timer(5000, 0, r).release();
  ASSERT_EQ(zel_timer_start(t), ZEL_TIMER_OK);
  ASSERT_TRUE(r.wait_for(2, 2000ms));
  zel_timer_clone(t);
  zel_timer_release(t); // one holder left: keeps running
  const size_t before = r.count();
  // Asks for two more calls, because one could already have been under way when the reference was
  // released.
  ASSERT_TRUE(r.wait_for(before + 2, 2000ms));
  zel_timer_release(t);
  // Read after the last release has returned; the 30 ms that follow span six intervals, in which
  // no call may be added.
  const size_t after = r.count();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(r.count(), after);
}

// A count-1 timer calls once after its interval and its thread ends; it still
// counts as running until stopped.
TEST(Timer, CountOneCallsOnceThenEnds) {
  Recorder r;
  auto t = make_timer(200000, 1, r);
  const auto start = Clock::now();
  ASSERT_EQ(zel_timer_start(t.get()), ZEL_TIMER_OK);
  ASSERT_TRUE(r.wait_for(1, 2000ms));
  const auto first = r.snapshot()[0] - start;
  // Allows a wake up to 5 ms early; only the upper bound is scaled for slow runs.
  EXPECT_GE(first, 195ms);
  EXPECT_LE(first, 200ms + zel::test::scaled(100ms));
  // Two more intervals, enough for an unwanted second call to show.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(r.count(), 1u);
  EXPECT_EQ(zel_timer_start(t.get()), ZEL_TIMER_ERR_RUNNING);
  EXPECT_EQ(zel_timer_stop(t.get()), ZEL_TIMER_OK);
}

// The pause time-out as the client makes it: ten seconds, once.
TEST(Timer, PauseTimeoutOfTenSeconds) {
  Recorder r;
  auto t = make_timer(10000000, 1, r);
  const auto start = Clock::now();
  ASSERT_EQ(zel_timer_start(t.get()), ZEL_TIMER_OK);
  ASSERT_TRUE(r.wait_for(1, 12000ms));
  const auto first = r.snapshot()[0] - start;
  EXPECT_GE(first, 9990ms);
  EXPECT_LE(first, 10000ms + zel::test::scaled(300ms));
  EXPECT_EQ(zel_timer_stop(t.get()), ZEL_TIMER_OK);
  EXPECT_EQ(r.count(), 1u);
}

TEST(Timer, FixedCountMakesCountCalls) {
  Recorder r;
  auto t = make_timer(10000, 3, r);
  ASSERT_EQ(zel_timer_start(t.get()), ZEL_TIMER_OK);
  ASSERT_TRUE(r.wait_for(3, 2000ms));
  // Ten intervals in which a fourth call would show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.count(), 3u);
  EXPECT_EQ(zel_timer_stop(t.get()), ZEL_TIMER_OK);
}

TEST(Timer, EndlessTimerEndsOnListenersOne) {
  Recorder r;
  r.end_on_call = 3;
  auto t = make_timer(10000, 0, r);
  ASSERT_EQ(zel_timer_start(t.get()), ZEL_TIMER_OK);
  ASSERT_TRUE(r.wait_for(3, 2000ms));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.count(), 3u);
  EXPECT_EQ(zel_timer_start(t.get()), ZEL_TIMER_ERR_RUNNING); // ended on its own, still "running"
  EXPECT_EQ(zel_timer_stop(t.get()), ZEL_TIMER_OK);
}

// The pump's period: a listener that takes 5 ms comes off the wait, so calls
// stay 31,927 us apart on average instead of 36,927.
TEST(Timer, PeriodHoldsWhileListenerWorks) {
  Recorder r;
  r.busy = 5000us;
  auto t = make_timer(31927, 0, r);
  ASSERT_EQ(zel_timer_start(t.get()), ZEL_TIMER_OK);
  // 61 calls give 60 gaps, and averaging over them evens out the jitter of single wakes.
  ASSERT_TRUE(r.wait_for(61, 10000ms));
  zel_timer_stop(t.get());
  const auto calls = r.snapshot();
  const double mean_us = std::chrono::duration<double, std::micro>(calls[60] - calls[0]).count() / 60.0;
  // Uncompensated calls would average about 36,927 us, 5,000 off and well outside this tolerance.
  EXPECT_NEAR(mean_us, 31927.0, 1500.0);
}

// A listener slower than the interval still gets half the interval of rest
// between its calls.
TEST(Timer, SlowListenerStretchesThePeriod) {
  Recorder r;
  r.busy = 30000us;
  auto t = make_timer(20000, 0, r);
  ASSERT_EQ(zel_timer_start(t.get()), ZEL_TIMER_OK);
  ASSERT_TRUE(r.wait_for(6, 5000ms));
  zel_timer_stop(t.get());
  const auto calls = r.snapshot();
  for (size_t i = 2; i < calls.size(); ++i) {
    const auto gap = calls[i] - calls[i - 1];
    // 30,000 us of work plus half of the 20,000 us interval makes 40,000; 500 us are allowed for
    // early wakes.
    EXPECT_GE(gap, 30000us + 9500us) << "call " << i;
  }
}

// The wait recomputation step by step, for an interval of 30,000 us.
TEST(Timer, NextWaitCompensatesDrift) {
  struct Case {
    const char *name;
    uint64_t wait, elapsed, listener;
    int64_t lateness_in;
    uint64_t next;
    int64_t lateness_out;
  };
  // In rows that wake on time or late, the overshoot becomes the lateness, and it and the
  // listener's time come off the interval: 30,000 - 3,000 - 5,000 = 22,000. The result is never
  // below 15,000, so 30,000 - 20,000 = 10,000 is raised to that. In the early rows the wait stays
  // at 27,000 and the time gained comes off the lateness, down to 0 at least: 3,000 - 1,000 =
  // 2,000, while 3,000 - 7,000 gives 0.
  const Case cases[] = {
      {"on time", 30000, 30000, 0, 0, 30000, 0},
      {"3,000 late", 30000, 33000, 0, 0, 27000, 3000},
      {"3,000 late, 5,000 listener", 30000, 33000, 5000, 0, 22000, 3000},
      {"later than half", 30000, 50000, 0, 0, 15000, 20000},
      {"carried lateness, early wake", 27000, 26000, 0, 3000, 27000, 2000},
      {"carried lateness used up", 27000, 20000, 0, 3000, 27000, 0},
      {"listener longer than the wait", 30000, 30000, 40000, 0, 15000, 0},
      {"floor at half after listener", 30000, 33000, 14000, 0, 15000, 3000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The call updates lateness in place, so each case works on its own copy.
    int64_t lateness = c.lateness_in;
    EXPECT_EQ(zel::timer_next_wait(c.wait, c.elapsed, 30000, 15000, c.listener, lateness), c.next);
    EXPECT_EQ(lateness, c.lateness_out);
  }
}

TEST(Timer, ListenerStopsItsOwnTimer) {
  struct Ctx {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> stop_result{99};
  } ctx;
  auto listener = [](zel_timer *t, void *p) -> int32_t {
    auto *c = static_cast<Ctx *>(p);
    c->calls++;
    c->stop_result = zel_timer_stop(t); // must not join itself
    return ZEL_TIMER_LISTENER_CONTINUE;
  };
  auto t = zel::Ref<zel_timer>::adopt(zel_timer_new(5000, 0));
  zel_timer_set_listener(t.get(), listener, &ctx);
  ASSERT_EQ(zel_timer_start(t.get()), ZEL_TIMER_OK);
  const auto deadline = Clock::now() + zel::test::scaled(2000ms);
  while (ctx.calls == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  // Leaves ten intervals for a wrong second call. It also gives the listener time to store
  // stop_result, since calls is raised before the stop is made.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ctx.calls, 1);
  EXPECT_EQ(ctx.stop_result, ZEL_TIMER_OK);
  EXPECT_EQ(zel_timer_stop(t.get()), ZEL_TIMER_ERR_NOT_RUNNING); // joins the thread that was left
  EXPECT_EQ(t->thread, nullptr);
}

TEST(Timer, ListenerReleasesTheLastReference) {
  // Static, so that the lambda can use it without a capture; one with captures would not convert
  // to a plain function pointer.
  static std::atomic<bool> released{false};
  // Reset for when the test is repeated in the same process.
  released = false;
  auto listener = [](zel_timer *t, void *) -> int32_t {
    zel_timer_release(t); // the timer's thread frees it after we return
    released = true;
    return ZEL_TIMER_LISTENER_CONTINUE;
  };
  // A raw pointer, because the listener gives up the only reference; a Ref would release it a
  // second time.
  zel_timer *t = zel_timer_new(5000, 0);
  zel_timer_set_listener(t, listener, nullptr);
  ASSERT_EQ(zel_timer_start(t), ZEL_TIMER_OK);
  // From the start on, t may be freed at any moment, so the test watches only the flag.
  const auto deadline = Clock::now() + zel::test::scaled(2000ms);
  while (!released && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(released);
  std::this_thread::sleep_for(50ms); // let the detached thread finish
}

TEST(Timer, AllocationFailures) {
  for (long n : {0L, 1L}) { // the timer, then its channel
    zel::test_fail_allocations_after(n);
    EXPECT_EQ(zel_timer_new(1000, 0), nullptr) << n;
    zel::test_fail_allocations_after(-1);
  }
  Recorder r;
  // Built while the hook is off, so that only the allocation made by the start can fail.
  auto t = make_timer(1000, 0, r);
  zel::test_fail_allocations_after(0);
  EXPECT_EQ(zel_timer_start(t.get()), ZEL_TIMER_ERR_NO_THREAD);
  zel::test_fail_allocations_after(-1);
  // A failed start must leave the timer stopped, or the retry below would return
  // ZEL_TIMER_ERR_RUNNING.
  EXPECT_EQ(t->running, 0u);
  EXPECT_EQ(zel_timer_start(t.get()), ZEL_TIMER_OK);
  EXPECT_EQ(zel_timer_stop(t.get()), ZEL_TIMER_OK);
}

} // namespace
