// Server-side connections and the pool that holds them. Each accepted socket
// becomes a zel_http_conn with a thread "http_conn" of its own that runs the
// request handler; the handler receives requests and sends responses through
// the connection's operations, which mirror those of the client connection.
// When the handler returns, the connection is closed; closed connections stay
// in the pool until it removes them.
#pragma once

#include <cstdint>

#include "http/http_msg.h"
#include "http/http_stream.h"
#include "runtime/ref.h"
#include "zelcast/export.h"

struct zel_ipc;
struct zel_thread;
struct zel_mutex;
struct dlist;

// Values of zel_http_conn::status.
inline constexpr int32_t ZEL_HTTP_CONN_CLOSED = 0;
inline constexpr int32_t ZEL_HTTP_CONN_OPEN = 1;

ZEL_EXTERN_C_BEGIN

struct zel_http_conn;

// Runs on the connection's own thread; when it returns the connection is
// closed. It must return once a send or receive reports 1 (the wake-up sent
// when the server stops) and must not call pool operations.
typedef void (*zel_http_request_handler)(zel_http_conn *conn, void *handler_data);

// Called by zel_http_conn_recv for each buffer of received bytes; the bytes
// are valid only during the call. The result is ignored.
typedef int32_t (*zel_http_conn_recv_callback)(zel_http_conn *conn, const uint8_t *bytes, uint32_t count,
                                               void *user_data);

struct zel_http_conn {
  uint32_t ref_count;
  uint32_t id; // 10,000, 10,001, ... in order of acceptance; 0 until set
  // Status (ZEL_HTTP_CONN_*), the accepted socket (-1 once closed), the
  // wake-up channel (owned) that ends this connection's waits, the receive
  // buffer size and the bytes received beyond the last request.
  zel::HttpStream stream{ZEL_HTTP_CONN_OPEN, false};
  char self_ip[ZEL_HTTP_IP_WIDTH + 1];
  char client_ip[ZEL_HTTP_IP_WIDTH + 1];
  uint16_t client_port;
  zel_thread *thread; // owned, "http_conn", runs the handler
  zel_http_request_handler handler;
  void *handler_data;
  // Told on the connection's own thread once it has closed after its
  // handler returned, so its owner can release it at once (or null).
  void (*on_closed)(void *data);
  void *on_closed_data;
};

struct zel_http_conn_pool {
  uint32_t ref_count;
  dlist *connections; // in order of acceptance; one reference to each
  zel_mutex *lock;    // held for the whole of every pool operation
};

// ---- Connection ---------------------------------------------------------------

// Takes over the connected, non-blocking `socket` (closed here when the
// result is null), with the peer's dotted address and port, and starts its
// thread "http_conn", which calls handler(conn, handler_data). Status 1, id 0,
// receive buffer 51,200 bytes. Null when the wake-up channel or the thread
// cannot be had.
ZEL_EXPORT zel_http_conn *zel_http_conn_new(int socket, const char *client_ip, uint16_t client_port,
                                            zel_http_request_handler handler,
                                            void *handler_data) ZEL_NOEXCEPT;
ZEL_EXPORT zel_http_conn *zel_http_conn_clone(zel_http_conn *conn) ZEL_NOEXCEPT;
// Drops a reference. The last one closes the connection when open (MSG_STOP
// wakes the handler's wait, the socket is shut down and closed), joins the
// thread and releases it, releases the wake-up channel and frees the object.
// It blocks until the handler has returned; never call it from the handler.
ZEL_EXPORT void zel_http_conn_release(zel_http_conn *conn) ZEL_NOEXCEPT;
// Closes an open connection: MSG_STOP, shut down, close, status 0. Returns 0,
// or 5 when already closed. Any thread may call it.
ZEL_EXPORT uint32_t zel_http_conn_disconnect(zel_http_conn *conn) ZEL_NOEXCEPT;
// The id may be set and read on different threads. A connection made here
// starts its handler before the caller can set an id, so the handler may see
// 0; the server's connections carry their id from the start.
ZEL_EXPORT void zel_http_conn_set_id(zel_http_conn *conn, uint32_t id) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t zel_http_conn_get_id(const zel_http_conn *conn) ZEL_NOEXCEPT;
// 1 open, 0 closed.
ZEL_EXPORT int32_t zel_http_conn_get_status(const zel_http_conn *conn) ZEL_NOEXCEPT;
// The socket while open, -1 after close.
ZEL_EXPORT int zel_http_conn_get_socket_no(const zel_http_conn *conn) ZEL_NOEXCEPT;
ZEL_EXPORT const char *zel_http_conn_get_client_ip(const zel_http_conn *conn) ZEL_NOEXCEPT;
ZEL_EXPORT uint16_t zel_http_conn_get_client_port(const zel_http_conn *conn) ZEL_NOEXCEPT;
// Reads the socket's local address into the self ip field and returns it
// (borrowed; empty when the address cannot be read). Call it from the
// handler's thread.
ZEL_EXPORT const char *zel_http_conn_get_self_ip(zel_http_conn *conn) ZEL_NOEXCEPT;
// What zel_socket_get_ipv4_bytes yields for the socket.
ZEL_EXPORT uint32_t zel_http_conn_get_self_ipv4_bytes(zel_http_conn *conn) ZEL_NOEXCEPT;

// Send and receive (declared by ZEL_HTTP_STREAM_DECLARE, described in
// http/http_stream.h): zel_http_conn_send_msg, zel_http_conn_send_content,
// zel_http_conn_recv_msg, zel_http_conn_recv_content, zel_http_conn_recv,
// zel_http_conn_set_recv_buf_size and zel_http_conn_get_recv_buf_size, the
// same operations as the client connection's, every wait also ended by the
// server's stop (result 1). A received message gets the client ip and port
// as its ip and port. zel_http_conn_recv_msg receives one whole request, its
// body included, within the time-out counted over the whole request, bounded
// by the connection's frame limits (the server's, see http_server.h); bytes
// after it are kept for the next call, so pipelined requests come one per
// call.
ZEL_HTTP_STREAM_DECLARE(zel_http_conn);

// ---- Pool ---------------------------------------------------------------------
// Every operation holds the pool's lock for its whole run. Releasing a
// connection joins its thread, so removing or cleaning waits for handlers.

// An empty pool; null when out of memory.
ZEL_EXPORT zel_http_conn_pool *zel_http_conn_pool_new(void) ZEL_NOEXCEPT;
ZEL_EXPORT zel_http_conn_pool *zel_http_conn_pool_clone(zel_http_conn_pool *pool) ZEL_NOEXCEPT;
// The last reference cleans the pool and frees it.
ZEL_EXPORT void zel_http_conn_pool_release(zel_http_conn_pool *pool) ZEL_NOEXCEPT;
// Appends `conn`, taking over the caller's reference. Returns 0, or 3 when
// out of memory (the connection is then released).
ZEL_EXPORT uint32_t zel_http_conn_pool_add(zel_http_conn_pool *pool, zel_http_conn *conn) ZEL_NOEXCEPT;
// Removes and releases every closed connection.
ZEL_EXPORT void zel_http_conn_pool_remove_closed(zel_http_conn_pool *pool) ZEL_NOEXCEPT;
// Removes and releases every connection, from the head on.
ZEL_EXPORT void zel_http_conn_pool_clean(zel_http_conn_pool *pool) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t zel_http_conn_pool_get_count(zel_http_conn_pool *pool) ZEL_NOEXCEPT;
// The connection at `index` (from 0), borrowed (no reference taken), or null.
ZEL_EXPORT zel_http_conn *zel_http_conn_pool_get_at(zel_http_conn_pool *pool, uint32_t index) ZEL_NOEXCEPT;
// Lookup by a key that is not settled yet: takes the lock and finds nothing.
ZEL_EXPORT zel_http_conn *zel_http_conn_pool_get_by(zel_http_conn_pool *pool) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END

ZEL_REF_OPS(zel_http_conn, zel_http_conn_clone, zel_http_conn_release);
ZEL_REF_OPS(zel_http_conn_pool, zel_http_conn_pool_clone, zel_http_conn_pool_release);

namespace zel {

// As zel_http_conn_new, but the connection carries `id` and the bounds of
// its requests before its thread starts, and `on_closed(on_closed_data)` is
// called on that thread once the connection has closed after its handler.
struct HttpConnSetup {
  uint32_t id = 0;
  FrameLimits limits = kDefaultFrameLimits;
  void (*on_closed)(void *data) = nullptr;
  void *on_closed_data = nullptr;
};
zel_http_conn *http_conn_new_with(int socket, const char *client_ip, uint16_t client_port,
                                  zel_http_request_handler handler, void *handler_data,
                                  const HttpConnSetup &setup) noexcept;

} // namespace zel
