// The client's event thread: every event of one client (remote-control
// commands, volume, the source's end, a lost connection, ...) is queued here
// in the order it was raised and handed to the application's listener one
// at a time on the client's own event thread. A listener that blocks delays
// only this client's later events: the thread that raised an event never
// waits for the listener.
#pragma once

#include <cstdint>

struct zelcast_client;

namespace zel {

struct EventQueue;

// A new queue with no thread yet (it starts with the first event); null
// without memory.
EventQueue *event_queue_new() noexcept;
// Ends the event thread: pending events are dropped, a listener call in
// flight is waited for (its waits for the client's call lock give up), and
// no event is delivered after it returns; later raises are dropped. Never
// from the event thread itself (see on_event_thread). Null is ignored.
void event_queue_stop(EventQueue *queue) noexcept;
// Stops the queue if needed and frees it. Null is ignored.
void event_queue_release(EventQueue *queue) noexcept;

// Queues one event of `client` with copies of its texts (either may be null
// and is then null for the listener too). Never waits for the listener; any
// thread. The event goes nowhere once the queue has stopped, and when the
// queue already holds kMaxPendingEvents (a listener that has not returned
// for a long time while a flood of commands came): then it is dropped and
// logged.
void raise_event(zelcast_client *client, uint32_t code, const char *text1, const char *text2) noexcept;

inline constexpr uint32_t kMaxPendingEvents = 1024;

// True on the event thread of `client` (inside its listener).
bool on_event_thread(const zelcast_client *client) noexcept;

} // namespace zel
