// A small HTTP server on one thread: one poll loop accepts connections,
// reads and frames their requests, has the handler answer each one on the
// same thread and writes the answers, keeping a connection open for its next
// request while the peer wants it. Made for the remote-control server, whose
// peer (one speaker) sends a few small requests a second, each answered at
// once: no thread is started per connection or per request.
//
// Bounds against a hostile peer: at most max_connections open at once (at
// the cap, a new connection takes the place of the one that has waited
// longest for its next request; one with an answer still being written
// keeps its place, and the new one is closed when all have); a request must
// come whole within request_timeout_ms of the moment the server starts
// waiting for it (so a connection silent that long is closed too), within
// the frame limits (past them the connection closes); an answer not written
// within request_timeout_ms closes its connection. A failing accept (no
// descriptors, no memory) pauses accepting for 100 ms, doubling up to 1 s
// while it lasts.
//
// Cost: a peer that opens a connection per request (as a speaker does) costs
// one wake-up of the thread per request. A connection answered once is not
// waited on for the next 100 ms: each wake-up reads it in passing, so its
// end is noticed without a wake-up of its own (a second request on it waits
// at most that long). An answer goes out in one call, head and body; a
// connection whose peer ended it, with every byte sent acknowledged, is
// closed with a reset.
#pragma once

#include <cstdint>
#include <string>

#include "http/http_frame.h"

struct zel_http_msg;

namespace zel {

struct HttpLoopReply {
  int32_t status = 200;
  const char *reason = "OK";
  const char *content_type = nullptr; // null: no Content-Type header
  std::string body;
};

// Answers one request; runs on the server's thread. `reply` comes as an
// empty 200.
using HttpLoopHandler = void (*)(zel_http_msg *request, const char *peer_ip, HttpLoopReply &reply,
                                 void *data);

struct HttpLoopOptions {
  const char *listen_ip = nullptr; // dotted IPv4 to listen on; null or empty: every local address
  const char *peer_ip = nullptr;   // the only peer served; null or empty: any
  uint32_t max_connections = 4;    // at least 1
  uint32_t request_timeout_ms = 5000;
  FrameLimits limits = kDefaultFrameLimits;
  const char *thread_name = "http_loop";
};

struct HttpLoopServer;

// A stopped server; null without memory.
HttpLoopServer *http_loop_new() noexcept;
// Stops it if it runs and frees it. Null is ignored. Not from its thread.
void http_loop_release(HttpLoopServer *server) noexcept;
// Listens at `port` (0: a port the system chooses) and starts the thread.
// 0; 6 an address is not dotted IPv4, or the socket, bind, listen or thread
// failed (nothing left open); 14 already running.
uint32_t http_loop_start(HttpLoopServer *server, uint16_t port, const HttpLoopOptions &options,
                         HttpLoopHandler handler, void *data) noexcept;
// Ends the thread (after the request it may be answering) and closes every
// connection and the listening socket. 0, or 15 when not running. Not from
// its thread.
uint32_t http_loop_stop(HttpLoopServer *server) noexcept;
// The port listened on while running, else 0.
uint16_t http_loop_port(const HttpLoopServer *server) noexcept;
// True on the server's thread (inside the handler).
bool http_loop_on_thread(const HttpLoopServer *server) noexcept;

} // namespace zel
