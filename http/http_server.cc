// The listening side of the messaging layer: an accept thread "tcp_server"
// that hands every accepted socket to a new connection with a thread of its
// own, and keeps the connections in the pool until the server stops.
#include "http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/ipc.h"
#include "runtime/memory.h"
#include "runtime/thread.h"

namespace {

void close_listener(zel_http_server *s) noexcept {
  if (s->listen_socket < 0) return;
  ::shutdown(s->listen_socket, SHUT_RDWR);
  ::close(s->listen_socket);
  s->listen_socket = -1;
}

// A listening socket on every local address at `port`, or -1.
int open_listener(uint16_t port) noexcept {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // A restarted server may take its port again while old connections linger.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (zel_socket_set_nonblock(fd) != 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 32) != 0) {
    ::shutdown(fd, SHUT_RD);
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class Accepted { connection, nothing, failed };

// Accepts one waiting connection and adds it to the pool.
Accepted accept_one(zel_http_server *s) noexcept {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = ::accept4(s->listen_socket, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    // The peer gave up before we took it, or another wake-up raced us: not a
    // reason to stop accepting.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
      return Accepted::nothing;
    return Accepted::failed;
  }
  zel_socket_set_nonblock(fd);
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
  zel_http_conn *conn =
      zel::http_conn_new_with_id(fd, ip, ntohs(peer.sin_port), s->handler, s->handler_data, s->next_id);
  if (!conn) return Accepted::failed;
  ++s->next_id;
  if (zel_http_conn_pool_add(s->pool, conn) != 0) return Accepted::failed;
  zel_http_conn_pool_remove_closed(s->pool);
  return Accepted::connection;
}

// Thread "tcp_server": waits on the listening socket and the wake-up channel
// until MSG_STOP.
void *accept_main(void *arg) {
  auto *s = static_cast<zel_http_server *>(arg);
  const int ipc_fd = zel_ipc_get_socket_no(s->ipc);
  for (;;) {
    zel_selector_reset(s->selector);
    zel_selector_set_read(s->selector, s->listen_socket);
    zel_selector_set_read(s->selector, ipc_fd);
    if (zel_selector_run_once(s->selector, 0) == 1) break;
    if (zel_selector_is_readable(s->selector, ipc_fd)) {
      zel_ipc_msg msg{};
      if (zel_ipc_recv(s->ipc, &msg) == 0 && msg.type == MSG_STOP) break;
    } else if (zel_selector_is_readable(s->selector, s->listen_socket)) {
      if (accept_one(s) == Accepted::failed) break;
    }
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
  server->listen_socket = open_listener(port);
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
