// The per-client call lock, with the give-up rule for library threads.
#include "client/api_lock.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "client/client.h"
#include "runtime/thread.h"
#include "runtime/timer.h"

namespace zel {
namespace {

// Null outside any LibraryThreadScope, and ApiLock then blocks on the mutex with no way to give
// up.
thread_local CancelCheck t_check = nullptr;
thread_local const void *t_check_arg = nullptr;
// Its address tells the threads apart.
thread_local char t_identity;

const void *self() noexcept {
  return &t_identity;
}

// Threads that do not hold the mutex read this field too, hence the atomic access.
std::atomic_ref<const void *> owner_of(zelcast_client *client) noexcept {
  return std::atomic_ref<const void *>(client->api_owner);
}

} // namespace

// Keeps the previous pair so that scopes can nest; the destructor puts it back.
LibraryThreadScope::LibraryThreadScope(CancelCheck check, const void *arg) noexcept
    : saved_check_(t_check), saved_arg_(t_check_arg) {
  t_check = check;
  t_check_arg = arg;
}

LibraryThreadScope::~LibraryThreadScope() {
  t_check = saved_check_;
  t_check_arg = saved_arg_;
}

bool on_library_thread() noexcept {
  return t_check != nullptr;
}

bool timer_stopping(const void *timer) noexcept {
  const auto *t = static_cast<const zel_timer *>(timer);
  return std::atomic_ref<const uint32_t>(t->running).load(std::memory_order_acquire) == 0;
}

ApiLock::ApiLock(zelcast_client *client) noexcept : client_(client) {
  if (!client_) return;
  // A thread stores only its own identity here, so a match proves it already holds the mutex.
  if (owner_of(client_).load(std::memory_order_acquire) == self()) {
    nested_ = locked_ = true;
    return;
  }
  pthread_mutex_t *m = zel_mutex_pthread_mutex(client_->api_mutex);
  if (!t_check) {
    locked_ = pthread_mutex_lock(m) == 0;
  } else {
    // A library thread: wait while its thread is still wanted.
    for (;;) {
      if (pthread_mutex_trylock(m) == 0) {
        locked_ = true;
        break;
      }
      // Asked only after a failed try, so a free lock is taken even while the thread is being
      // stopped.
      if (t_check(t_check_arg)) break;
      usleep(1000);
    }
  }
  if (locked_) owner_of(client_).store(self(), std::memory_order_release);
}

ApiLock::ApiLock(zelcast_client *client, TryOnly) noexcept : client_(client) {
  if (!client_) return;
  if (owner_of(client_).load(std::memory_order_acquire) == self()) {
    nested_ = locked_ = true;
    return;
  }
  locked_ = pthread_mutex_trylock(zel_mutex_pthread_mutex(client_->api_mutex)) == 0;
  if (locked_) owner_of(client_).store(self(), std::memory_order_release);
}

ListenerCall::ListenerCall(zelcast_client *client) noexcept : client_(client) {
  // Counting and testing the release mark are one atomic step: a previous value of 2 gives 3 and
  // passes, while 0x80000001 is refused yet still counted.
  uint32_t before = std::atomic_ref<uint32_t>(client_->listener_gate).fetch_add(1, std::memory_order_acq_rel);
  ok_ = (before & kListenerGateReleased) == 0;
}

ListenerCall::~ListenerCall() {
  // Also runs for a refused call, since the constructor counted that one too.
  std::atomic_ref<uint32_t>(client_->listener_gate).fetch_sub(1, std::memory_order_acq_rel);
}

ApiLock::~ApiLock() {
  if (!locked_ || nested_) return;
  // Cleared before the unlock; afterwards it could erase the next holder's identity.
  owner_of(client_).store(nullptr, std::memory_order_release);
  pthread_mutex_unlock(zel_mutex_pthread_mutex(client_->api_mutex));
}

} // namespace zel
