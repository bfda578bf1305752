// The server side of the messaging layer: a listening TCP socket with an
// accept thread "tcp_server" that turns every accepted socket into a
// zel_http_conn running the request handler (http_conn.h). Used by the
// remote-control server to take HTTP requests from the speaker.
#pragma once

#include <cstdint>

#include "http/http_conn.h"
#include "zelcast/export.h"

struct zel_ipc;
struct zel_thread;
struct zel_selector;

// Values of zel_http_server::state.
inline constexpr int32_t ZEL_HTTP_SERVER_STOPPED = 0;
inline constexpr int32_t ZEL_HTTP_SERVER_RUNNING = 1;

// Id of the first connection a server accepts.
inline constexpr uint32_t ZEL_HTTP_FIRST_CONN_ID = 10000;

ZEL_EXTERN_C_BEGIN

struct zel_http_server {
  uint32_t ref_count;
  int32_t state;        // ZEL_HTTP_SERVER_*
  int listen_socket;    // non-blocking; open while running, else -1
  uint16_t listen_port; // the port listened on
  zel_ipc *ipc;         // owned; ends the accept thread's wait
  zel_http_request_handler handler;
  void *handler_data;
  uint32_t next_id;          // id for the next accepted connection
  zel_thread *accept_thread; // owned "tcp_server" while running, else null
  zel_selector *selector;    // owned, used by the accept thread
  zel_http_conn_pool *pool;  // owned, the accepted connections
  // Where the next start listens and whom it serves (zel::http_server_configure).
  uint32_t listen_address;  // IPv4, network byte order; INADDR_ANY at creation
  uint32_t peer_address;    // IPv4, network byte order; 0 serves any peer
  uint32_t max_connections; // open connections served at once; 0: no cap
  zel::FrameLimits limits;  // bounds on each request
};

// A stopped server (next id 10,000) with a new wake-up channel, selector and
// pool; null when any of them cannot be had.
ZEL_EXPORT zel_http_server *zel_http_server_new(void) ZEL_NOEXCEPT;
ZEL_EXPORT zel_http_server *zel_http_server_clone(zel_http_server *server) ZEL_NOEXCEPT;
// The last reference stops a running server, then frees it. Null is ignored.
ZEL_EXPORT void zel_http_server_release(zel_http_server *server) ZEL_NOEXCEPT;
// Listens on every local address (or the one configured) at `port` (0: a
// port the system chooses) and starts the accept thread; each accepted
// connection runs handler(conn, handler_data) on a thread of its own.
// Results: 0 running; 6 socket, bind, listen or thread failed (nothing left
// open); 14 already running.
//
// The accept thread goes on through every failure: when accept or the new
// connection's thread fails (out of descriptors, memory or threads) it
// stops accepting for a moment (100 ms, doubling up to 1 s while the failure
// lasts) and tries again. A connection closes when its handler returns and
// is released at once by the accept thread, which it wakes for that. A
// connection from another address than the configured peer, or one past the
// cap of open connections, is closed at once without a handler.
ZEL_EXPORT uint32_t zel_http_server_start(zel_http_server *server, uint16_t port,
                                          zel_http_request_handler handler, void *handler_data) ZEL_NOEXCEPT;
// Stops the accept thread and joins it, closes and releases every connection
// (waking their handlers and joining their threads), closes the listening
// socket. Returns 0, or 15 when not running. Call it from the owner's thread,
// never from a handler.
ZEL_EXPORT uint32_t zel_http_server_stop(zel_http_server *server) ZEL_NOEXCEPT;
// The port listened on (asked from the socket when it was started with 0).
ZEL_EXPORT uint16_t zel_http_server_get_listen_port(zel_http_server *server) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END

ZEL_REF_OPS(zel_http_server, zel_http_server_clone, zel_http_server_release);

namespace zel {

struct HttpServerOptions {
  const char *listen_ip = nullptr; // dotted IPv4 to listen on; null or empty: every local address
  const char *peer_ip = nullptr;   // the only peer served; null or empty: any
  uint32_t max_connections = 0;    // 0: no cap
  FrameLimits limits = kDefaultFrameLimits;
};

// Sets how the next start listens and whom it serves. 0, or 6 when an
// address is not dotted IPv4 (nothing changed), 14 while running.
uint32_t http_server_configure(zel_http_server *server, const HttpServerOptions &options) noexcept;

} // namespace zel
