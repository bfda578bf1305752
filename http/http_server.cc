// The listening side of the messaging layer: an accept thread "tcp_server"
// that hands every accepted socket to a new connection with a thread of its
// own, and keeps the connections in the pool until the server stops.
#include "http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/ipc.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/thread.h"
#include <algorithm>
#include <cerrno>

namespace {

void close_listener(zel_http_server *s) noexcept {
  if (s->listen_socket < 0) return;
  ::shutdown(s->listen_socket, SHUT_RDWR);
  ::close(s->listen_socket);
  s->listen_socket = -1;
}

// First and longest pause of the accept loop after a failure.
constexpr uint32_t kFirstBackoffMs = 100;
constexpr uint32_t kLongestBackoffMs = 1000;

// A listening socket on `address` (network byte order) at `port`, or -1.
int open_listener(uint32_t address, uint16_t port) noexcept {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // A restarted server may take its port again while old connections linger.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = address;
  addr.sin_port = htons(port);
  if (zel_socket_set_nonblock(fd) != ZEL_SOCKET_OK || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 32) != 0) {
    ::shutdown(fd, SHUT_RD);
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class Accepted { connection, nothing, failed };

// Accept errors that say nothing about the next connection: the peer gave
// up before we took it, a signal, or another wake-up raced us.
bool transient_accept_error(int error) noexcept {
  switch (error) {
  case EAGAIN:
#if EWOULDBLOCK != EAGAIN
  case EWOULDBLOCK:
#endif
  case EINTR:
  case ECONNABORTED:
  case EPROTO:
  case ENETDOWN:
  case ENOPROTOOPT:
  case EHOSTDOWN:
  case ENONET:
  case EHOSTUNREACH:
  case EOPNOTSUPP:
  case ENETUNREACH: return true;
  default: return false;
  }
}

// Runs on a connection's own thread once it has closed: the accept thread
// wakes and releases it.
void on_conn_closed(void *data) {
  zel_ipc_msg msg{};
  msg.type = MSG_RESELECT;
  zel_ipc_send(static_cast<zel_http_server *>(data)->ipc, &msg);
}

// Whether one more connection from `peer` is served.
bool admits(zel_http_server *s, const sockaddr_in &peer) noexcept {
  if (s->peer_address != 0 && peer.sin_addr.s_addr != s->peer_address) return false;
  if (s->max_connections == 0) return true;
  zel_http_conn_pool_remove_closed(s->pool);
  return zel_http_conn_pool_get_count(s->pool) < s->max_connections;
}

// Accepts one waiting connection and adds it to the pool, or closes it at
// once when it is not admitted.
Accepted accept_one(zel_http_server *s) noexcept {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd =
      ::accept4(s->listen_socket, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return transient_accept_error(errno) ? Accepted::nothing : Accepted::failed;
  if (!admits(s, peer)) {
    ::close(fd);
    return Accepted::nothing;
  }
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
  zel::HttpConnSetup setup{s->next_id, s->limits, on_conn_closed, s};
  zel_http_conn *conn =
      zel::http_conn_new_with(fd, ip, ntohs(peer.sin_port), s->handler, s->handler_data, setup);
  if (!conn) return Accepted::failed;
  ++s->next_id;
  if (zel_http_conn_pool_add(s->pool, conn) != 0) return Accepted::failed;
  return Accepted::connection;
}

enum class Woken { stop, listener, other, failed };

// Waits for the listening socket (unless pausing after a failure) and the
// wake-up channel, at most `pause_ms` (0: no limit, the listener watched).
Woken wait_accept(zel_http_server *s, uint32_t pause_ms) noexcept {
  const int ipc_fd = zel_ipc_get_socket_no(s->ipc);
  zel_selector_reset(s->selector);
  if (pause_ms == 0) zel_selector_set_read(s->selector, s->listen_socket);
  zel_selector_set_read(s->selector, ipc_fd);
  switch (zel_selector_run_once(s->selector, pause_ms)) {
  case 0: break;
  case 2: return Woken::other; // the pause is over
  default: return Woken::failed;
  }
  if (zel_selector_is_readable(s->selector, ipc_fd)) {
    zel_ipc_msg msg{};
    if (zel_ipc_recv(s->ipc, &msg) == ZEL_IPC_OK && msg.type == MSG_STOP) return Woken::stop;
    // MSG_RESELECT: a connection closed and can go now.
    zel_http_conn_pool_remove_closed(s->pool);
    return Woken::other;
  }
  return pause_ms == 0 && zel_selector_is_readable(s->selector, s->listen_socket) ? Woken::listener
                                                                                  : Woken::other;
}

uint32_t next_backoff(uint32_t backoff_ms) noexcept {
  return backoff_ms == 0 ? kFirstBackoffMs : std::min(backoff_ms * 2, kLongestBackoffMs);
}

// Thread "tcp_server": accepts until MSG_STOP. A failure never ends it: it
// pauses accepting (the wake-up channel still watched) and tries again.
void *accept_main(void *arg) {
  auto *s = static_cast<zel_http_server *>(arg);
  uint32_t backoff_ms = 0;
  for (;;) {
    Woken woken = wait_accept(s, backoff_ms);
    if (woken == Woken::stop) break;
    // After a pause the next try comes whether or not the wait saw a
    // connection waiting.
    bool failed = woken == Woken::failed;
    if (!failed && (woken == Woken::listener || backoff_ms != 0)) failed = accept_one(s) == Accepted::failed;
    if (!failed) {
      backoff_ms = 0;
      continue;
    }
    // Out of descriptors, memory or threads, or the wait itself failed.
    if (backoff_ms == 0) ZEL_LOGI("accept failed: accepting again shortly");
    backoff_ms = next_backoff(backoff_ms);
  }
  return nullptr;
}

} // namespace

extern "C" {

zel_http_server *zel_http_server_new(void) noexcept {
  auto *s = static_cast<zel_http_server *>(zel::zel_calloc(sizeof(zel_http_server)));
  if (!s) return nullptr;
  s->ref_count = 1;
  s->state = ZEL_HTTP_SERVER_STOPPED;
  s->listen_socket = -1;
  s->next_id = ZEL_HTTP_FIRST_CONN_ID;
  s->listen_address = htonl(INADDR_ANY);
  s->limits = zel::kDefaultFrameLimits;
  s->ipc = zel_ipc_new();
  s->selector = zel_selector_new();
  s->pool = zel_http_conn_pool_new();
  if (!s->ipc || !s->selector || !s->pool) {
    zel_http_server_release(s);
    return nullptr;
  }
  return s;
}

zel_http_server *zel_http_server_clone(zel_http_server *server) noexcept {
  if (server) zel::ref_acquire(server->ref_count);
  return server;
}

void zel_http_server_release(zel_http_server *server) noexcept {
  if (!server || !zel::ref_drop(server->ref_count)) return;
  zel_http_server_stop(server);
  zel_ipc_release(server->ipc);
  zel_selector_release(server->selector);
  zel_http_conn_pool_release(server->pool);
  zel_free(server);
}

uint32_t zel_http_server_start(zel_http_server *server, uint16_t port, zel_http_request_handler handler,
                               void *handler_data) noexcept {
  if (!server) return 6;
  if (server->state != ZEL_HTTP_SERVER_STOPPED) return 14;
  if (!handler) return 6;
  server->handler = handler;
  server->handler_data = handler_data;
  server->listen_socket = open_listener(server->listen_address, port);
  if (server->listen_socket < 0) return 6;
  server->listen_port = port != 0 ? port : zel_socket_get_port(server->listen_socket);
  // A stop sent while no accept thread ran must not end the new one.
  zel::ipc_drain(server->ipc);
  server->accept_thread = zel_thread_new(accept_main, server, "tcp_server");
  if (!server->accept_thread) {
    close_listener(server);
    return 6;
  }
  server->state = ZEL_HTTP_SERVER_RUNNING;
  zel_thread_start(server->accept_thread);
  return 0;
}

uint32_t zel_http_server_stop(zel_http_server *server) noexcept {
  if (!server || server->state != ZEL_HTTP_SERVER_RUNNING) return 15;
  server->state = ZEL_HTTP_SERVER_STOPPED;
  zel_ipc_send_stop_msg(server->ipc);
  zel_thread_release(server->accept_thread);
  server->accept_thread = nullptr;
  zel_http_conn_pool_clean(server->pool);
  close_listener(server);
  return 0;
}

uint16_t zel_http_server_get_listen_port(zel_http_server *server) noexcept {
  if (!server) return 0;
  if (server->listen_port == 0 && server->listen_socket >= 0)
    server->listen_port = zel_socket_get_port(server->listen_socket);
  return server->listen_port;
}

} // extern "C"

namespace zel {

namespace {

// A dotted IPv4 address in network byte order; `empty` for null or "".
bool parse_ipv4(const char *text, uint32_t empty, uint32_t *address) noexcept {
  if (!text || !*text) {
    *address = empty;
    return true;
  }
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  *address = a.s_addr;
  return true;
}

} // namespace

uint32_t http_server_configure(zel_http_server *server, const HttpServerOptions &options) noexcept {
  if (!server) return 6;
  if (server->state != ZEL_HTTP_SERVER_STOPPED) return 14;
  uint32_t listen = 0, peer = 0;
  if (!parse_ipv4(options.listen_ip, htonl(INADDR_ANY), &listen) || !parse_ipv4(options.peer_ip, 0, &peer))
    return 6;
  server->listen_address = listen;
  server->peer_address = peer;
  server->max_connections = options.max_connections;
  server->limits = options.limits;
  return 0;
}

} // namespace zel
