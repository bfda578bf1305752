// Server-side connections, each served by a thread "http_conn" that runs the
// request handler, and the locked pool that holds them until they close.
#include "http/http_conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "http/http_parser.h"
#include "runtime/dlist.h"
#include "runtime/ipc.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/thread.h"

namespace {

// Thread "http_conn": runs the handler, then closes the connection unless
// someone else already did.
void *conn_main(void *arg) {
  auto *c = static_cast<zel_http_conn *>(arg);
  c->handler(c, c->handler_data);
  zel::stream_close(c->stream, false);
  // Told only after the close, so an owner that looks now finds status 0. Dropping the last
  // reference has to happen on another thread, because that joins this one.
  if (c->on_closed) c->on_closed(c->on_closed_data);
  return nullptr;
}

int32_t release_conn(void *data, void *) {
  zel_http_conn_release(static_cast<zel_http_conn *>(data));
  return 0;
}

} // namespace

namespace zel {

zel_http_conn *http_conn_new_with(int socket, const char *client_ip, uint16_t client_port,
                                  zel_http_request_handler handler, void *handler_data,
                                  const HttpConnSetup &setup) noexcept {
  void *mem = zel_malloc(sizeof(zel_http_conn));
  zel_ipc *ipc = mem ? zel_ipc_new() : nullptr;
  // One test covers both failures, as no channel is made when the memory is missing.
  if (!ipc) {
    zel_free(mem);
    ::close(socket);
    return nullptr;
  }
  auto *c = new (mem) zel_http_conn{};
  c->ref_count = 1;
  c->id = setup.id;
  c->stream.status = ZEL_HTTP_CONN_OPEN;
  c->stream.socket = socket;
  c->stream.ipc = ipc;
  c->stream.framer.set_limits(setup.limits);
  c->on_closed = setup.on_closed;
  c->on_closed_data = setup.on_closed_data;
  // The array is one longer than the copied width and was zeroed by the braces above, so an
  // overlong address is cut but still terminated.
  std::strncpy(c->client_ip, client_ip ? client_ip : "", ZEL_HTTP_IP_WIDTH);
  c->client_port = client_port;
  c->handler = handler;
  c->handler_data = handler_data;
  // Creating and starting are separate steps so that c->thread and every field the handler reads
  // are set before it runs.
  c->thread = handler ? zel_thread_new(conn_main, c, "http_conn") : nullptr;
  // A null handler ends here too. The stream already holds the socket, so this release closes it
  // and the caller must not.
  if (!c->thread) {
    zel_http_conn_release(c);
    return nullptr;
  }
  zel_thread_start(c->thread);
  return c;
}

} // namespace zel

extern "C" {

zel_http_conn *zel_http_conn_new(int socket, const char *client_ip, uint16_t client_port,
                                 zel_http_request_handler handler, void *handler_data) noexcept {
  return zel::http_conn_new_with(socket, client_ip, client_port, handler, handler_data, {});
}

zel_http_conn *zel_http_conn_clone(zel_http_conn *conn) noexcept {
  if (conn) zel::ref_acquire(conn->ref_count);
  return conn;
}

void zel_http_conn_release(zel_http_conn *conn) noexcept {
  if (!conn || !zel::ref_drop(conn->ref_count)) return;
  // Closing first ends the handler's wait; the join then waits for it to
  // return, and only after that is its wake-up channel released.
  zel::stream_close(conn->stream, true);
  zel_thread_release(conn->thread);
  zel_ipc_release(conn->stream.ipc);
  // The object was built in zel_malloc memory, so its destructor has to be run by hand before the
  // memory goes back.
  conn->~zel_http_conn();
  zel_free(conn);
}

uint32_t zel_http_conn_disconnect(zel_http_conn *conn) noexcept {
  if (!conn) return ZEL_HTTP_ERR_CLOSED;
  // Only the call that really closes the stream gets 0. A disconnect that comes after the
  // handler's own close gets ZEL_HTTP_ERR_CLOSED.
  return zel::stream_close(conn->stream, true) ? ZEL_HTTP_OK : ZEL_HTTP_ERR_CLOSED;
}

void zel_http_conn_set_id(zel_http_conn *conn, uint32_t id) noexcept {
  // Relaxed order is enough because the id stands alone: no other data is published through it.
  if (conn) std::atomic_ref<uint32_t>(conn->id).store(id, std::memory_order_relaxed);
}

uint32_t zel_http_conn_get_id(const zel_http_conn *conn) noexcept {
  return conn ? std::atomic_ref<uint32_t>(const_cast<uint32_t &>(conn->id)).load(std::memory_order_relaxed)
              : 0;
}

int32_t zel_http_conn_get_status(const zel_http_conn *conn) noexcept {
  return conn ? zel::stream_status(conn->stream) : ZEL_HTTP_CONN_CLOSED;
}

int zel_http_conn_get_socket_no(const zel_http_conn *conn) noexcept {
  // A snapshot: nothing keeps the descriptor open for the caller once this returns.
  return conn ? zel::stream_socket(const_cast<zel_http_conn *>(conn)->stream) : -1;
}

const char *zel_http_conn_get_client_ip(const zel_http_conn *conn) noexcept {
  return conn ? conn->client_ip : "";
}

uint16_t zel_http_conn_get_client_port(const zel_http_conn *conn) noexcept {
  return conn ? conn->client_port : 0;
}

const char *zel_http_conn_get_self_ip(zel_http_conn *conn) noexcept {
  if (!conn) return "";
  // While `use` lives, a disconnect on another thread cannot close the descriptor under the read.
  // On a closed connection the text of an earlier call is returned, or an empty one.
  zel::StreamUse use(conn->stream);
  if (use.fd() >= 0) zel_socket_get_ip(use.fd(), conn->self_ip, sizeof conn->self_ip);
  return conn->self_ip;
}

uint32_t zel_http_conn_get_self_ipv4_bytes(zel_http_conn *conn) noexcept {
  if (!conn) return 0;
  zel::StreamUse use(conn->stream);
  return use.fd() >= 0 ? zel_socket_get_ipv4_bytes(use.fd()) : 0;
}

// ---- Pool ---------------------------------------------------------------------

zel_http_conn_pool *zel_http_conn_pool_new(void) noexcept {
  auto *pool = static_cast<zel_http_conn_pool *>(zel::zel_calloc(sizeof(zel_http_conn_pool)));
  if (!pool) return nullptr;
  pool->ref_count = 1;
  pool->connections = dlist_new();
  pool->lock = pool->connections ? zel_mutex_new() : nullptr;
  if (!pool->lock) {
    dlist_release(pool->connections);
    zel_free(pool);
    return nullptr;
  }
  // From here on, taking a node out of the list drops the pool's reference to its connection.
  dlist_set_release_func(pool->connections, release_conn, nullptr);
  return pool;
}

zel_http_conn_pool *zel_http_conn_pool_clone(zel_http_conn_pool *pool) noexcept {
  if (pool) zel::ref_acquire(pool->ref_count);
  return pool;
}

void zel_http_conn_pool_release(zel_http_conn_pool *pool) noexcept {
  if (!pool || !zel::ref_drop(pool->ref_count)) return;
  // Must come first, since cleaning still needs both the list and the lock.
  zel_http_conn_pool_clean(pool);
  dlist_release(pool->connections);
  zel_mutex_release(pool->lock);
  zel_free(pool);
}

uint32_t zel_http_conn_pool_add(zel_http_conn_pool *pool, zel_http_conn *conn) noexcept {
  if (!pool || !conn) {
    // The caller's reference is used up even when there is no pool, so the caller never releases
    // after a failure.
    zel_http_conn_release(conn);
    return 3;
  }
  uint32_t r;
  {
    zel::MutexLock lock(pool->lock);
    r = dlist_add_tail(pool->connections, conn);
  }
  // Released outside the lock: the release joins the handler's thread.
  if (r != 0) zel_http_conn_release(conn);
  return r == 0 ? 0 : 3;
}

void zel_http_conn_pool_remove_closed(zel_http_conn_pool *pool) noexcept {
  if (!pool) return;
  zel::MutexLock lock(pool->lock);
  int32_t i = 0;
  // The index moves only past a connection that stays, because a removal shifts the next one into
  // its place. With closed, closed, open, both removals happen at 0, then the open one moves i to
  // 1, where null ends the loop.
  while (auto *c = static_cast<zel_http_conn *>(dlist_get_at(pool->connections, i))) {
    // Removal may join the connection's thread while the pool's lock is held, so an on_closed
    // callback that waits for this lock would never return. A connection closed by a disconnect
    // may also still be running its handler, and the join then waits for that.
    if (zel_http_conn_get_status(c) == ZEL_HTTP_CONN_CLOSED)
      dlist_remove_at(pool->connections, i);
    else
      ++i;
  }
}

void zel_http_conn_pool_clean(zel_http_conn_pool *pool) noexcept {
  if (!pool) return;
  zel::MutexLock lock(pool->lock);
  // Connections go one at a time: when the pool holds the last reference, each is closed and
  // joined before the next is woken, so the waits add up.
  while (!dlist_is_empty(pool->connections))
    dlist_remove_head(pool->connections);
}

uint32_t zel_http_conn_pool_get_count(zel_http_conn_pool *pool) noexcept {
  if (!pool) return 0;
  zel::MutexLock lock(pool->lock);
  // Closed connections that have not been removed yet are counted too.
  return dlist_get_count(pool->connections);
}

zel_http_conn *zel_http_conn_pool_get_at(zel_http_conn_pool *pool, uint32_t index) noexcept {
  // The list takes a signed index, so a larger value would turn negative in the cast below.
  if (!pool || index > INT32_MAX) return nullptr;
  zel::MutexLock lock(pool->lock);
  // The lock ends with this return, so the pointer is good only while the pool, or a reference of
  // the caller's own, keeps the connection.
  return static_cast<zel_http_conn *>(dlist_get_at(pool->connections, static_cast<int32_t>(index)));
}

zel_http_conn *zel_http_conn_pool_get_by(zel_http_conn_pool *pool) noexcept {
  if (!pool) return nullptr;
  zel::MutexLock lock(pool->lock);
  return nullptr;
}

// The two field names supply the ip and port given to received messages.
ZEL_HTTP_STREAM_DEFINE(zel_http_conn, client_ip, client_port)

} // extern "C"
