// A timer that calls a listener periodically on a thread of its own ("timer").
// An endless timer (count 0) shortens each wait by the previous overrun and by
// the listener's duration, so its average period stays at the interval; a
// fixed-count timer makes `count` waits of the interval.
#pragma once

#include <cstdint>

#include "runtime/ipc.h"
#include "runtime/ref.h"
#include "runtime/thread.h"
#include "zelcast/export.h"

// Results of zel_timer_start and zel_timer_stop.
inline constexpr uint32_t ZEL_TIMER_OK = 0;
inline constexpr uint32_t ZEL_TIMER_ERR_NO_THREAD = 6; // no thread could be made (or no timer)
inline constexpr uint32_t ZEL_TIMER_ERR_RUNNING = 14;  // already running
inline constexpr uint32_t ZEL_TIMER_ERR_NOT_RUNNING = 15;
// What a listener returns: END ends an endless timer's thread, CONTINUE (like
// any other value) lets it go on.
inline constexpr int32_t ZEL_TIMER_LISTENER_CONTINUE = 0;
inline constexpr int32_t ZEL_TIMER_LISTENER_END = 1;

ZEL_EXTERN_C_BEGIN

struct zel_timer;

// Called on the timer's thread with the timer and the listener context. A
// result of 1 ends an endless timer's thread; other values let it go on.
typedef int32_t (*zel_timer_listener_t)(zel_timer *timer, void *ctx);

struct zel_timer {
  uint32_t ref_count;
  uint32_t running;  // 1 from a successful start until stop
  uint32_t count;    // cycles of a fixed-count timer; 0 = endless
  uint64_t interval; // nominal interval, microseconds
  uint64_t wait;     // length of the next wait, microseconds
  zel_timer_listener_t listener;
  void *listener_ctx;
  zel_thread *thread; // while started
  zel_ipc *channel;   // owned for the timer's whole life
  // Set when the last reference was dropped on the timer's own thread: the
  // thread frees the timer once the listener has returned.
  uint32_t orphaned;
};

// New stopped timer with one reference, or null (no memory, no channel).
// `interval` in microseconds; `count` 0 for an endless timer.
ZEL_EXPORT zel_timer *zel_timer_new(uint64_t interval, uint32_t count) ZEL_NOEXCEPT;
// Stores the listener and its context; call before start.
ZEL_EXPORT void zel_timer_set_listener(zel_timer *timer, zel_timer_listener_t listener,
                                       void *listener_ctx) ZEL_NOEXCEPT;
// Changes the nominal interval; an endless timer uses it from its next wait
// on, a fixed-count timer keeps its first interval. Returns 0.
ZEL_EXPORT uint32_t zel_timer_set_interval(zel_timer *timer, uint64_t interval) ZEL_NOEXCEPT;
// Starts the timer's thread. ZEL_TIMER_OK, ZEL_TIMER_ERR_RUNNING when already
// running (also when its thread has ended on its own), ZEL_TIMER_ERR_NO_THREAD
// when no thread could be made.
ZEL_EXPORT uint32_t zel_timer_start(zel_timer *timer) ZEL_NOEXCEPT;
// Stops the timer: ZEL_TIMER_ERR_NOT_RUNNING when not running, else
// ZEL_TIMER_OK. From another thread it sends MSG_STOP and joins the timer's
// thread, so when it returns the listener is not running and will not be
// called again. From the timer's own thread (inside its listener) it cannot
// join itself: it clears `running` and sends MSG_STOP, the thread ends at its
// next wait, and the thread object is joined by a later zel_timer_stop or
// zel_timer_release from another thread (or freed by the thread itself, see
// release).
ZEL_EXPORT uint32_t zel_timer_stop(zel_timer *timer) ZEL_NOEXCEPT;
// Drops a reference; the last one stops the timer as zel_timer_stop does,
// joins any thread still left and frees the channel and the timer. When the
// last reference is dropped inside the listener, the timer's thread frees the
// timer itself as soon as the listener returns. Null does nothing.
// Start, stop and release are called by the owner from one thread at a time.
ZEL_EXPORT void zel_timer_release(zel_timer *timer) ZEL_NOEXCEPT;
ZEL_EXPORT zel_timer *zel_timer_clone(zel_timer *timer) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END

ZEL_REF_OPS(zel_timer, zel_timer_clone, zel_timer_release);

namespace zel {

// One recomputation of an endless timer's next wait after a tick (the drift
// compensation), exposed for tests. `lateness` is the carried lateness L and
// is updated to L'. `elapsed` is the measured length of the wait that ticked,
// `listener_us` the listener's duration, `half0` half the interval at the
// thread's start.
uint64_t timer_next_wait(uint64_t wait, uint64_t elapsed, uint64_t interval, uint64_t half0,
                         uint64_t listener_us, int64_t &lateness) noexcept;

// The first wait of the next start (microseconds; 0: the first tick at
// once), instead of the interval. Call before start.
void timer_set_first_wait(zel_timer *timer, uint64_t wait) noexcept;

} // namespace zel
