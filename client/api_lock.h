// Serialises the public calls on one client. The library's own threads make
// such calls too (the pause time-out, and application listeners running on
// the streaming and remote-control threads), while an application call may
// be stopping exactly those threads and waiting for them. So a library
// thread never blocks on the lock without end: it waits only while the
// thread it runs on is still wanted, and gives up once that thread is being
// stopped, letting the stop finish.
#pragma once

#include <cstdint>

struct zel_mutex;
struct zelcast_client;

namespace zel {

// Tells a library thread waiting for the lock that its thread is being
// stopped: returns true once it should give up.
using CancelCheck = bool (*)(const void *arg);

// Marks the calling thread as a library thread for one scope (a listener
// call), with the check that tells when to give up waiting.
class LibraryThreadScope {
public:
  LibraryThreadScope(CancelCheck check, const void *arg) noexcept;
  ~LibraryThreadScope();
  LibraryThreadScope(const LibraryThreadScope &) = delete;
  LibraryThreadScope &operator=(const LibraryThreadScope &) = delete;

private:
  CancelCheck saved_check_;
  const void *saved_arg_;
};

// True on a library thread inside a listener scope.
bool on_library_thread() noexcept;

// Gives up once the timer's running flag has been cleared by a stop.
bool timer_stopping(const void *timer) noexcept;

// Held for the whole of one public call; nested calls on the same thread
// pass through. `ok()` is false when a library thread gave up.
class ApiLock {
public:
  explicit ApiLock(zelcast_client *client) noexcept;
  // Takes the lock only when it is free (or held by this thread): for
  // library threads that look at the client in passing and come back later.
  struct TryOnly {};
  ApiLock(zelcast_client *client, TryOnly) noexcept;
  ~ApiLock();
  ApiLock(const ApiLock &) = delete;
  ApiLock &operator=(const ApiLock &) = delete;
  bool ok() const noexcept { return locked_; }

private:
  zelcast_client *client_;
  bool locked_ = false;
  bool nested_ = false;
};

// Wraps each call of a client's event listener, on whichever library thread
// raises it: counts the call while it runs, so the last release made
// meanwhile returns at once and leaves the teardown to a thread of its own,
// and refuses to start one once that release has begun (`ok()` false: skip
// the call). Load the listener and its data only when `ok()`.
class ListenerCall {
public:
  explicit ListenerCall(zelcast_client *client) noexcept;
  ~ListenerCall();
  ListenerCall(const ListenerCall &) = delete;
  ListenerCall &operator=(const ListenerCall &) = delete;
  bool ok() const noexcept { return ok_; }

private:
  zelcast_client *client_;
  bool ok_ = false;
};

// The gate's mark of the last release; below it, the calls in progress.
inline constexpr uint32_t kListenerGateReleased = 1u << 31;

} // namespace zel
