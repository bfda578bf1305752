// The periodic timer that paces streaming: a thread that waits on its own
// wake-up channel with a time-out and calls the listener on every tick.
#include "runtime/timer.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>

#include "runtime/memory.h"

namespace {

// The timer whose thread is the calling one; lets stop and release notice
// that they run inside the timer's own listener.
thread_local zel_timer *tl_timer = nullptr;

enum class Step { tick, stop, woken, failed };

// One wait on the channel for at most `wait` microseconds.
Step wait_step(zel_timer *t, uint64_t wait) noexcept {
  switch (zel::wait_readable_us(t->channel->socket, wait)) {
  case zel::WaitResult::timeout: return Step::tick;
  case zel::WaitResult::failed: return Step::failed;
  case zel::WaitResult::ready: break;
  }
  zel_ipc_msg msg{};
  if (zel_ipc_recv(t->channel, &msg) == ZEL_IPC_OK && msg.type == MSG_STOP) return Step::stop;
  return Step::woken;
}

uint64_t interval_of(zel_timer *t) noexcept {
  return std::atomic_ref<uint64_t>(t->interval).load(std::memory_order_relaxed);
}

bool is_running(zel_timer *t) noexcept {
  return std::atomic_ref<uint32_t>(t->running).load(std::memory_order_relaxed) != 0;
}

// Frees the channel and the timer. On the timer's own thread the thread
// object detaches itself.
void destroy(zel_timer *t) noexcept {
  zel_thread_release(t->thread);
  zel_ipc_release(t->channel);
  zel_free(t);
}

// Calls the listener. Returns false when the timer was released inside it and
// has been freed: the thread must then not touch it again.
bool call_listener(zel_timer *t, int32_t &result) noexcept {
  result = t->listener ? t->listener(t, t->listener_ctx) : 0;
  if (!t->orphaned) return true;
  tl_timer = nullptr;
  destroy(t);
  return false;
}

// The next wait after a tick: the interval shortened by the overrun of the
// wait that just ended, or by the lateness carried from earlier ticks, but by
// no more than half the interval at start. Updates the carried lateness.
uint64_t corrected_wait(uint64_t wait, uint64_t elapsed, uint64_t interval, uint64_t half0,
                        int64_t &lateness) noexcept {
  const int64_t overrun = static_cast<int64_t>(elapsed) - static_cast<int64_t>(wait);
  int64_t correction;
  if (overrun > 0) {
    correction = overrun;
    lateness = overrun;
  } else {
    correction = lateness;
    lateness = lateness > -overrun ? lateness + overrun : 0;
  }
  const uint64_t cut = std::min(static_cast<uint64_t>(std::max<int64_t>(correction, 0)), half0);
  // The interval may have been lowered below the cap taken at start.
  return interval > cut ? interval - cut : 0;
}

// The listener's time comes off the next wait, which never falls below half
// the interval: a slow listener stretches the period instead of making the
// timer fire back to back.
uint64_t after_listener(uint64_t wait, uint64_t spent, uint64_t interval) noexcept {
  wait = wait > spent ? wait - spent : 0;
  return std::max(wait, interval / 2);
}

void run_fixed(zel_timer *t) noexcept {
  for (uint32_t cycle = 0; cycle < t->count; ++cycle) {
    const Step step = wait_step(t, t->wait);
    if (step == Step::stop) return;
    int32_t result = 0;
    if (step == Step::tick && !call_listener(t, result)) return;
  }
}

void run_endless(zel_timer *t) noexcept {
  const uint64_t half0 = interval_of(t) / 2;
  int64_t lateness = 0;
  for (;;) {
    const uint64_t t0 = zel::monotonic_us();
    const Step step = wait_step(t, t->wait);
    const uint64_t t1 = zel::monotonic_us();
    if (step == Step::stop) return;
    if (step != Step::tick) continue;
    int64_t next_lateness = lateness;
    const uint64_t wait = corrected_wait(t->wait, t1 - t0, interval_of(t), half0, next_lateness);
    const uint64_t t2 = zel::monotonic_us();
    int32_t result = 0;
    if (!call_listener(t, result) || result == ZEL_TIMER_LISTENER_END) return;
    const uint64_t t3 = zel::monotonic_us();
    t->wait = after_listener(wait, t3 - t2, interval_of(t));
    lateness = next_lateness;
  }
}

void *timer_loop(void *arg) noexcept {
  auto *t = static_cast<zel_timer *>(arg);
  tl_timer = t;
  if (t->count > 0)
    run_fixed(t);
  else
    run_endless(t);
  tl_timer = nullptr;
  return nullptr;
}

// Joins and frees a thread object left by an earlier run.
void reap_thread(zel_timer *t) noexcept {
  zel_thread_release(t->thread);
  t->thread = nullptr;
}

} // namespace

namespace zel {

uint64_t timer_next_wait(uint64_t wait, uint64_t elapsed, uint64_t interval, uint64_t half0,
                         uint64_t listener_us, int64_t &lateness) noexcept {
  return after_listener(corrected_wait(wait, elapsed, interval, half0, lateness), listener_us, interval);
}

void timer_set_first_wait(zel_timer *timer, uint64_t wait) noexcept {
  if (timer && !is_running(timer)) timer->wait = wait;
}

} // namespace zel

extern "C" {

zel_timer *zel_timer_new(uint64_t interval, uint32_t count) noexcept {
  auto *t = static_cast<zel_timer *>(zel::zel_calloc(sizeof(zel_timer)));
  if (!t) return nullptr;
  t->channel = zel_ipc_new();
  if (!t->channel) {
    zel_free(t);
    return nullptr;
  }
  t->ref_count = 1;
  t->count = count;
  t->interval = interval;
  t->wait = interval;
  return t;
}

void zel_timer_set_listener(zel_timer *timer, zel_timer_listener_t listener, void *listener_ctx) noexcept {
  if (!timer) return;
  timer->listener = listener;
  timer->listener_ctx = listener_ctx;
}

uint32_t zel_timer_set_interval(zel_timer *timer, uint64_t interval) noexcept {
  if (timer) std::atomic_ref<uint64_t>(timer->interval).store(interval, std::memory_order_relaxed);
  return ZEL_TIMER_OK;
}

uint32_t zel_timer_start(zel_timer *timer) noexcept {
  if (!timer) return ZEL_TIMER_ERR_NO_THREAD;
  if (is_running(timer)) return ZEL_TIMER_ERR_RUNNING;
  if (tl_timer == timer) return ZEL_TIMER_ERR_RUNNING; // its old thread is still inside the listener
  reap_thread(timer);
  zel::ipc_drain(timer->channel);
  zel_thread *thread = zel_thread_new(timer_loop, timer, "timer");
  if (!thread) return ZEL_TIMER_ERR_NO_THREAD;
  timer->thread = thread;
  std::atomic_ref<uint32_t>(timer->running).store(1, std::memory_order_relaxed);
  zel_thread_start(thread);
  return ZEL_TIMER_OK;
}

uint32_t zel_timer_stop(zel_timer *timer) noexcept {
  if (!timer) return ZEL_TIMER_ERR_NOT_RUNNING;
  const bool was_running = std::atomic_ref<uint32_t>(timer->running).exchange(0) != 0;
  if (was_running) {
    zel_ipc_msg msg{};
    zel_ipc_send(timer->channel, &msg);
  }
  // Inside the listener the thread cannot join itself; it ends at its next
  // wait and is joined by a later stop or release from another thread.
  if (tl_timer != timer) reap_thread(timer);
  return was_running ? ZEL_TIMER_OK : ZEL_TIMER_ERR_NOT_RUNNING;
}

void zel_timer_release(zel_timer *timer) noexcept {
  if (!timer || !zel::ref_drop(timer->ref_count)) return;
  zel_timer_stop(timer);
  if (tl_timer == timer) {
    // The listener dropped the last reference: the thread frees the timer once
    // the listener has returned.
    timer->orphaned = 1;
    return;
  }
  zel_ipc_release(timer->channel);
  zel_free(timer);
}

zel_timer *zel_timer_clone(zel_timer *timer) noexcept {
  if (timer) zel::ref_acquire(timer->ref_count);
  return timer;
}

} // extern "C"
