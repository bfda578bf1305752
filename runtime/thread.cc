// Threads, mutexes, the spin lock, the version number and the clocks on which
// every other module stands.
#include "runtime/thread.h"

#include <sched.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/log.h"
#include "runtime/memory.h"

namespace {

// The zel_thread whose system thread is the calling one, so that a join or
// release made on the thread itself is recognised without reading the handle
// that pthread_create may still be writing.
thread_local zel_thread *tl_current_thread = nullptr;

void *thread_trampoline(void *p) noexcept {
  auto *thread = static_cast<zel_thread *>(p);
  tl_current_thread = thread;
  thread->entry(thread->arg);
  return nullptr;
}

bool on_own_thread(const zel_thread *thread) noexcept {
  return tl_current_thread == thread;
}

int32_t current_tid() noexcept {
  return static_cast<int32_t>(syscall(SYS_gettid));
}

} // namespace

extern "C" {

zel_thread *zel_thread_new(zel_thread_func_t entry, void *arg, const char *name) noexcept {
  auto *thread = static_cast<zel_thread *>(zel::zel_calloc(sizeof(zel_thread)));
  if (!thread) return nullptr;
  thread->ref_count = 1;
  thread->entry = entry;
  thread->arg = arg;
  if (name) std::memcpy(thread->name, name, strnlen(name, sizeof thread->name - 1));
  return thread;
}

uint32_t zel_thread_start(zel_thread *thread) noexcept {
  if (!thread || thread->state == ZEL_THREAD_STARTED) return ZEL_THREAD_FAILED;
  // The fields are final before the new thread runs, which may release its
  // own object at once.
  thread->state = ZEL_THREAD_STARTED;
  thread->joinable = 1;
  if (!thread->entry || pthread_create(&thread->handle, nullptr, thread_trampoline, thread) != 0)
    thread->joinable = 0;
  return ZEL_THREAD_DONE;
}

uint32_t zel_thread_join(zel_thread *thread) noexcept {
  if (!thread || thread->state != ZEL_THREAD_STARTED) return ZEL_THREAD_DONE;
  // Joining oneself would never return; the object stays started so that
  // another thread can still join it.
  if (thread->joinable && on_own_thread(thread)) return ZEL_THREAD_DONE;
  if (thread->joinable) {
    pthread_join(thread->handle, nullptr);
    thread->joinable = 0;
  }
  thread->state = ZEL_THREAD_JOINED;
  return ZEL_THREAD_DONE;
}

void zel_thread_release(zel_thread *thread) noexcept {
  if (!thread || !zel::ref_drop(thread->ref_count)) return;
  if (on_own_thread(thread)) {
    // The last holder is the thread itself: nobody is left to join it, so the
    // system reclaims it when it ends.
    pthread_detach(pthread_self());
    tl_current_thread = nullptr;
  } else {
    zel_thread_join(thread);
  }
  zel_free(thread);
}

zel_thread *zel_thread_clone(zel_thread *thread) noexcept {
  if (thread) zel::ref_acquire(thread->ref_count);
  return thread;
}

const char *zel_thread_get_name(zel_thread *thread) noexcept {
  return thread ? thread->name : "";
}

zel_mutex *zel_mutex_new(void) noexcept {
  auto *mutex = static_cast<zel_mutex *>(zel::zel_calloc(sizeof(zel_mutex)));
  if (!mutex) return nullptr;
  if (pthread_mutex_init(&mutex->mutex, nullptr) != 0) {
    zel_free(mutex);
    return nullptr;
  }
  mutex->ref_count = 1;
  return mutex;
}

uint32_t zel_mutex_lock(zel_mutex *mutex) noexcept {
  int rc = mutex ? pthread_mutex_lock(&mutex->mutex) : EINVAL;
  if (rc == 0) return ZEL_MUTEX_DONE;
  ZEL_LOGE("pthread_mutex_lock: %d\n", rc);
  return ZEL_MUTEX_FAILED;
}

uint32_t zel_mutex_unlock(zel_mutex *mutex) noexcept {
  int rc = mutex ? pthread_mutex_unlock(&mutex->mutex) : EINVAL;
  if (rc == 0) return ZEL_MUTEX_DONE;
  ZEL_LOGE("pthread_mutex_unlock: %d\n", rc);
  return ZEL_MUTEX_FAILED;
}

void zel_mutex_release(zel_mutex *mutex) noexcept {
  if (!mutex || !zel::ref_drop(mutex->ref_count)) return;
  pthread_mutex_destroy(&mutex->mutex);
  zel_free(mutex);
}

zel_mutex *zel_mutex_clone(zel_mutex *mutex) noexcept {
  if (mutex) zel::ref_acquire(mutex->ref_count);
  return mutex;
}

pthread_mutex_t *zel_mutex_pthread_mutex(zel_mutex *mutex) noexcept {
  return mutex ? &mutex->mutex : nullptr;
}

int32_t SpinLock_IsOwner(int32_t *word) noexcept {
  if (!word) return 0;
  return std::atomic_ref<int32_t>(*word).load(std::memory_order_relaxed) == current_tid() ? 1 : 0;
}

void SpinLock_Lock(int32_t *word) noexcept {
  if (!word) return;
  const int32_t tid = current_tid();
  std::atomic_ref<int32_t> lock(*word);
  for (;;) {
    while (lock.load(std::memory_order_relaxed) != 0)
      sched_yield();
    int32_t expected = 0;
    if (lock.compare_exchange_strong(expected, tid, std::memory_order_acquire, std::memory_order_relaxed))
      return;
  }
}

void SpinLock_Unlock(int32_t *word) noexcept {
  if (word) std::atomic_ref<int32_t>(*word).store(0, std::memory_order_release);
}

extern const SpinLock_t SpinLock = {SpinLock_IsOwner, SpinLock_Lock, SpinLock_Unlock};

int32_t zel_get_version(void) noexcept {
  return 2013718;
}

uint32_t zel_sleep(uint32_t seconds) noexcept {
  return sleep(seconds);
}

int32_t zel_usleep(uint32_t microseconds) noexcept {
  return usleep(microseconds);
}

uint32_t get_now_time_ms(void) noexcept {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  const uint64_t ms = static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
  return static_cast<uint32_t>(ms);
}

} // extern "C"

namespace zel {

uint64_t monotonic_us() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

} // namespace zel
