// Thin layer over POSIX threads and the system clock: a named thread object
// that is started and joined, a reference-counted mutex, the spin-lock table,
// the version number, sleeping and a millisecond wall clock.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "runtime/ref.h"
#include "zelcast/export.h"

// Results of zel_thread_start (and zel_thread_join, which always succeeds).
inline constexpr uint32_t ZEL_THREAD_FAILED = 0;
inline constexpr uint32_t ZEL_THREAD_DONE = 1;
// Results of zel_mutex_lock and zel_mutex_unlock.
inline constexpr uint32_t ZEL_MUTEX_FAILED = 0;
inline constexpr uint32_t ZEL_MUTEX_DONE = 1;

ZEL_EXTERN_C_BEGIN

// The thread function; it receives the thread's `arg` and its result is
// discarded.
typedef void *(*zel_thread_func_t)(void *arg);

enum { ZEL_THREAD_CREATED = 0, ZEL_THREAD_STARTED = 1, ZEL_THREAD_JOINED = 2 };

struct zel_thread {
  uint32_t ref_count;
  char name[257]; // up to 256 bytes of name, always zero-terminated
  uint32_t state; // ZEL_THREAD_CREATED, _STARTED or _JOINED
  zel_thread_func_t entry;
  uint32_t joinable; // a system thread of the last start has not been joined
  pthread_t handle;
  void *arg;
};

// New thread object (state 0, nothing started) with one reference, or null
// when out of memory. The name (may be null) is copied and cut at 256 bytes.
ZEL_EXPORT zel_thread *zel_thread_new(zel_thread_func_t entry, void *arg, const char *name) ZEL_NOEXCEPT;
// Starts a system thread running entry(arg) and returns 1; returns 0 and does
// nothing while the object is started. A joined object can be started again.
// A system failure to create the thread is not reported: the object then
// counts as started with `joinable` clear.
ZEL_EXPORT uint32_t zel_thread_start(zel_thread *thread) ZEL_NOEXCEPT;
// Waits for a started thread to end and marks it joined. Returns 1 always.
// Called on the thread itself it does not wait (that would never return) and
// leaves the object started, so that another thread can still join it.
ZEL_EXPORT uint32_t zel_thread_join(zel_thread *thread) ZEL_NOEXCEPT;
// Drops a reference; the last one joins (blocking until a started thread has
// ended) and frees the object. When the last reference is dropped on the
// thread itself, the system thread is detached instead of joined. Null does
// nothing.
ZEL_EXPORT void zel_thread_release(zel_thread *thread) ZEL_NOEXCEPT;
ZEL_EXPORT zel_thread *zel_thread_clone(zel_thread *thread) ZEL_NOEXCEPT;
// The stored name; owned by the object.
ZEL_EXPORT const char *zel_thread_get_name(zel_thread *thread) ZEL_NOEXCEPT;

struct zel_mutex {
  uint32_t ref_count;
  pthread_mutex_t mutex; // default attributes: not recursive
};

// New unlocked mutex with one reference, or null.
ZEL_EXPORT zel_mutex *zel_mutex_new(void) ZEL_NOEXCEPT;
// 1 when locked / unlocked. On a failure of the system call prints
// "pthread_mutex_lock: %d\n" (or "pthread_mutex_unlock: %d\n") with the error
// number on standard output and returns 0. Not recursive.
ZEL_EXPORT uint32_t zel_mutex_lock(zel_mutex *mutex) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t zel_mutex_unlock(zel_mutex *mutex) ZEL_NOEXCEPT;
// Drops a reference; the last one destroys the system mutex and frees the
// object. Null does nothing.
ZEL_EXPORT void zel_mutex_release(zel_mutex *mutex) ZEL_NOEXCEPT;
ZEL_EXPORT zel_mutex *zel_mutex_clone(zel_mutex *mutex) ZEL_NOEXCEPT;
// Address of the system mutex inside the object.
ZEL_EXPORT pthread_mutex_t *zel_mutex_pthread_mutex(zel_mutex *mutex) ZEL_NOEXCEPT;

// Spin lock over a lock word that the user embeds in its own record: 0 when
// free, otherwise the kernel thread id of the owner. Not recursive: an owner
// tests IsOwner first and does not Lock again.
//   IsOwner(word): 1 when the word holds the caller's thread id, else 0.
//   Lock(word):    yields until it swaps 0 for the caller's id (acquire).
//   Unlock(word):  stores 0 (release); does not check the owner.
ZEL_EXPORT int32_t SpinLock_IsOwner(int32_t *word) ZEL_NOEXCEPT;
ZEL_EXPORT void SpinLock_Lock(int32_t *word) ZEL_NOEXCEPT;
ZEL_EXPORT void SpinLock_Unlock(int32_t *word) ZEL_NOEXCEPT;

// The spin-lock table through which callers reach the three functions,
// exported as `SpinLock` (SpinLock.Lock(&word)).
struct SpinLock_t {
  int32_t (*IsOwner)(int32_t *word) ZEL_NOEXCEPT;
  void (*Lock)(int32_t *word) ZEL_NOEXCEPT;
  void (*Unlock)(int32_t *word) ZEL_NOEXCEPT;
};
ZEL_EXPORT extern const SpinLock_t SpinLock;

// The library version number, 2013718.
ZEL_EXPORT int32_t zel_get_version(void) ZEL_NOEXCEPT;
// The results of the system sleep() and usleep().
ZEL_EXPORT uint32_t zel_sleep(uint32_t seconds) ZEL_NOEXCEPT;
ZEL_EXPORT int32_t zel_usleep(uint32_t microseconds) ZEL_NOEXCEPT;
// The wall clock in whole milliseconds, truncated to 32 bits (it wraps about
// every 49.7 days; take differences in unsigned 32-bit arithmetic).
ZEL_EXPORT uint32_t get_now_time_ms(void) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END

ZEL_REF_OPS(zel_thread, zel_thread_clone, zel_thread_release);
ZEL_REF_OPS(zel_mutex, zel_mutex_clone, zel_mutex_release);

namespace zel {

// Holds a zel_mutex locked for one scope.
class MutexLock {
public:
  explicit MutexLock(zel_mutex *m) noexcept : m_(m) { zel_mutex_lock(m_); }
  ~MutexLock() { zel_mutex_unlock(m_); }
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

private:
  zel_mutex *m_;
};

// Microseconds of the monotonic clock, for measuring durations.
uint64_t monotonic_us() noexcept;

} // namespace zel
