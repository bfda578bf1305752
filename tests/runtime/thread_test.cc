// Thread start/join states, the mutex, the spin lock and the clocks.
#include "runtime/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "runtime/memory.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_util.h"

#if defined(__SANITIZE_THREAD__)
#define ZEL_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZEL_UNDER_TSAN 1
#endif
#endif
#ifndef ZEL_UNDER_TSAN
#define ZEL_UNDER_TSAN 0
#endif

namespace {

using namespace std::chrono_literals;

// A thread body that runs until released, counting its runs.
struct Gate {
  std::atomic<int> runs{0};
  std::atomic<bool> open{false};
  static void *body(void *arg) {
    auto *g = static_cast<Gate *>(arg);
    g->runs++;
    while (!g->open)
      std::this_thread::sleep_for(1ms);
    return nullptr;
  }
};

TEST(Thread, StartJoinStates) {
  Gate gate;
  auto t = zel::Ref<zel_thread>::adopt(zel_thread_new(Gate::body, &gate, "udp"));
  ASSERT_TRUE(t);
  EXPECT_STREQ(zel_thread_get_name(t.get()), "udp");
  EXPECT_EQ(zel_thread_join(t.get()), ZEL_THREAD_DONE); // never started: nothing to wait for
  EXPECT_EQ(t->state, uint32_t{ZEL_THREAD_CREATED});

  EXPECT_EQ(zel_thread_start(t.get()), ZEL_THREAD_DONE);
  EXPECT_EQ(t->state, uint32_t{ZEL_THREAD_STARTED});
  EXPECT_EQ(t->joinable, 1u);
  EXPECT_EQ(zel_thread_start(t.get()), ZEL_THREAD_FAILED); // already started: no second thread
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    gate.open = true;
  });
  EXPECT_EQ(zel_thread_join(t.get()), ZEL_THREAD_DONE); // waits for the body
  opener.join();
  EXPECT_EQ(gate.runs, 1);
  EXPECT_EQ(t->state, uint32_t{ZEL_THREAD_JOINED});
  EXPECT_EQ(t->joinable, 0u);
  EXPECT_EQ(zel_thread_join(t.get()), ZEL_THREAD_DONE);

  EXPECT_EQ(zel_thread_start(t.get()), ZEL_THREAD_DONE); // a joined thread starts anew
  EXPECT_EQ(zel_thread_join(t.get()), ZEL_THREAD_DONE);
  EXPECT_EQ(gate.runs, 2);
}

TEST(Thread, LastReleaseJoinsAndSharedReleaseDoesNot) {
  Gate gate;
  zel_thread *t = zel_thread_new(Gate::body, &gate, "timer");
  zel_thread_start(t);
  zel_thread_clone(t);
  zel_thread_release(t); // one holder left: returns at once
  EXPECT_EQ(t->state, uint32_t{ZEL_THREAD_STARTED});
  std::thread opener([&] {
    std::this_thread::sleep_for(30ms);
    gate.open = true;
  });
  zel_thread_release(t); // blocks until the body has ended
  EXPECT_TRUE(gate.open);
  opener.join();
}

TEST(Thread, NameIsCutAt256Bytes) {
  const std::string long_name(300, 'n');
  auto t = zel::Ref<zel_thread>::adopt(zel_thread_new(Gate::body, nullptr, long_name.c_str()));
  EXPECT_EQ(std::string(zel_thread_get_name(t.get())), long_name.substr(0, 256));
}

// A thread that joins and releases its own object neither deadlocks nor
// leaks: the join returns at once and the last release detaches.
TEST(Thread, JoinAndReleaseOnOwnThread) {
  struct Self {
    zel_thread *thread = nullptr;
    std::atomic<bool> joined{false}, done{false};
  } self;
  auto body = [](void *arg) -> void * {
    auto *s = static_cast<Self *>(arg);
    while (!s->joined)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(zel_thread_join(s->thread), ZEL_THREAD_DONE);
    EXPECT_EQ(s->thread->state, uint32_t{ZEL_THREAD_STARTED});
    zel_thread_release(s->thread);
    s->done = true;
    return nullptr;
  };
  self.thread = zel_thread_new(body, &self, "own");
  ASSERT_EQ(zel_thread_start(self.thread), ZEL_THREAD_DONE);
  self.joined = true;
  const auto deadline = std::chrono::steady_clock::now() + zel::test::scaled(5000ms);
  while (!self.done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(self.done);
}

TEST(Thread, AllocationFailures) {
  zel::test_fail_allocations_after(0);
  EXPECT_EQ(zel_thread_new(Gate::body, nullptr, "x"), nullptr);
  EXPECT_EQ(zel_mutex_new(), nullptr);
  zel::test_fail_allocations_after(-1);
}

TEST(Mutex, LocksAndReportsFailure) {
  auto m = zel::Ref<zel_mutex>::adopt(zel_mutex_new());
  ASSERT_TRUE(m);
  EXPECT_EQ(zel_mutex_pthread_mutex(m.get()), &m->mutex);
  EXPECT_EQ(zel_mutex_lock(m.get()), ZEL_MUTEX_DONE);
  EXPECT_EQ(pthread_mutex_trylock(zel_mutex_pthread_mutex(m.get())), EBUSY);
  EXPECT_EQ(zel_mutex_unlock(m.get()), ZEL_MUTEX_DONE);

#if !ZEL_UNDER_TSAN
  // Unlocking a mutex that is not held fails only for error-checking
  // mutexes; swap one in to see the failure path and its line. (The thread
  // sanitizer reports that misuse itself, so it is left out there.)
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_destroy(&m->mutex);
  pthread_mutex_init(&m->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  zel::test::LogCapture log;
  EXPECT_EQ(zel_mutex_unlock(m.get()), ZEL_MUTEX_FAILED);
  const auto lines = log.entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, zel::LogLevel::error);
  EXPECT_EQ(lines[0].second, "pthread_mutex_unlock: " + std::to_string(EPERM) + "\n");
#endif
}

TEST(SpinLock, OwnershipThroughTheTable) {
  int32_t word = 0;
  EXPECT_EQ(SpinLock.IsOwner(&word), 0);
  SpinLock.Lock(&word);
  EXPECT_NE(word, 0);
  EXPECT_EQ(SpinLock.IsOwner(&word), 1);
  int other_sees = -1;
  std::thread([&] { other_sees = SpinLock_IsOwner(&word); }).join();
  EXPECT_EQ(other_sees, 0);
  SpinLock.Unlock(&word);
  EXPECT_EQ(word, 0);
  EXPECT_EQ(SpinLock_IsOwner(&word), 0);
}

TEST(SpinLock, SecondLockerWaitsForUnlock) {
  int32_t word = 0;
  SpinLock_Lock(&word);
  std::atomic<bool> acquired{false};
  std::thread contender([&] {
    SpinLock_Lock(&word);
    acquired = true;
    EXPECT_EQ(SpinLock_IsOwner(&word), 1);
    SpinLock_Unlock(&word);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(acquired);
  SpinLock_Unlock(&word);
  contender.join();
  EXPECT_TRUE(acquired);
}

TEST(SpinLock, GuardsACounterUnderContention) {
  int32_t word = 0;
  long counter = 0; // plain: only the lock orders the increments
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      SpinLock_Lock(&word);
      ++counter;
      SpinLock_Unlock(&word);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 40000);
}

TEST(Time, VersionAndClocks) {
  // The number every release promises its callers.
  EXPECT_EQ(zel_get_version(), 2013718);

  // The millisecond clock is the wall clock cut to 32 bits (unsigned
  // differences: they stay right across the wrap).
  const auto wall = [] {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  };
  const uint32_t wall_before = wall();
  const uint32_t now = get_now_time_ms();
  EXPECT_LE(now - wall_before, static_cast<uint32_t>(zel::test::scaled(100ms).count()));
  EXPECT_LE(wall() - now, static_cast<uint32_t>(zel::test::scaled(100ms).count()));

  // The sleeps wait at least what they are asked, and the clock sees it.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zel_usleep(20000), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  const uint32_t before = get_now_time_ms();
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(zel_sleep(1), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  const uint32_t elapsed = get_now_time_ms() - before;
  EXPECT_GE(elapsed, 990u);
  EXPECT_LE(elapsed, 1000u + static_cast<uint32_t>(zel::test::scaled(200ms).count()));
}

} // namespace
