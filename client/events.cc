// The per-client event queue and its thread.
#include "client/events.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "client/api_lock.h"
#include "client/client.h"
#include "runtime/log.h"

namespace zel {

namespace {

struct QueuedEvent {
  uint32_t code;
  bool has_text1, has_text2;
  std::string text1, text2;
};

thread_local const EventQueue *t_event_queue = nullptr;

} // namespace

struct EventQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<QueuedEvent> pending; // under mutex
  bool stopping = false;           // under mutex; also read by the listener's lock waits
  bool started = false;            // under mutex: the thread was started
  uint64_t dropped = 0;            // under mutex
  std::thread thread;
};

namespace {

// The event thread's give-up check for the client's call lock: a stop of
// the queue (the client's release) is waiting for this listener call.
bool queue_stopping(const void *arg) noexcept {
  auto *q = const_cast<EventQueue *>(static_cast<const EventQueue *>(arg));
  std::lock_guard lock(q->mutex);
  return q->stopping;
}

// The event thread. The client is touched only before each listener call
// (its listener may be replaced between events); once the queue stops the
// thread returns without touching it again, since a release made inside
// the listener may have handed the client's teardown to another thread.
void event_loop(EventQueue *q, zelcast_client *client) {
  t_event_queue = q;
  LibraryThreadScope scope(queue_stopping, q);
  std::unique_lock lock(q->mutex);
  for (;;) {
    q->wake.wait(lock, [q] { return q->stopping || !q->pending.empty(); });
    if (q->stopping) break;
    QueuedEvent e = std::move(q->pending.front());
    q->pending.pop_front();
    lock.unlock();
    {
      // Once the last release has begun no listener call starts (the
      // release counts on that to return at once); the queue's stop then
      // ends this thread.
      ListenerCall call(client);
      zelcast_event_listener listener = call.ok() ? client->listener : nullptr;
      void *data = client->listener_data;
      if (listener)
        listener(client, e.code, e.has_text1 ? e.text1.c_str() : nullptr,
                 e.has_text2 ? e.text2.c_str() : nullptr, data);
    }
    lock.lock();
  }
  t_event_queue = nullptr;
}

} // namespace

EventQueue *event_queue_new() noexcept {
  return new (std::nothrow) EventQueue;
}

void event_queue_stop(EventQueue *q) noexcept {
  if (!q) return;
  {
    std::lock_guard lock(q->mutex);
    q->stopping = true;
    q->pending.clear();
  }
  q->wake.notify_all();
  if (q->thread.joinable()) q->thread.join();
}

void event_queue_release(EventQueue *q) noexcept {
  if (!q) return;
  event_queue_stop(q);
  delete q;
}

void raise_event(zelcast_client *client, uint32_t code, const char *text1, const char *text2) noexcept {
  EventQueue *q = client ? client->events : nullptr;
  if (!q) return;
  try {
    QueuedEvent e{code, text1 != nullptr, text2 != nullptr, text1 ? text1 : "", text2 ? text2 : ""};
    std::lock_guard lock(q->mutex);
    if (q->stopping) return;
    if (q->pending.size() >= kMaxPendingEvents) {
      if (q->dropped++ % 1000 == 0)
        ZEL_LOGW("event %u dropped: the listener has %u events waiting", code, kMaxPendingEvents);
      return;
    }
    if (!q->started) {
      q->thread = std::thread([q, client] { event_loop(q, client); });
      q->started = true;
    }
    q->pending.push_back(std::move(e));
  } catch (...) {
    // No memory for the copies, or no thread: the event is lost, the raiser
    // goes on.
    ZEL_LOGW("event %u dropped: no memory or thread for it", code);
    return;
  }
  q->wake.notify_one();
}

bool on_event_thread(const zelcast_client *client) noexcept {
  return client && client->events && t_event_queue == client->events;
}

} // namespace zel
