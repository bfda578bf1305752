// The outgoing TCP connection of the RTSP session: a non-blocking socket whose
// every wait also watches the client's wake-up channel, so that a disconnect
// from another thread ends it at once.
#include "http/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "http/http_parser.h"
#include "runtime/ipc.h"
#include "runtime/log.h"
#include "runtime/memory.h"

namespace {

using zel::SocketWait;

void copy_text(char *dest, size_t width, const char *src) noexcept {
  std::strncpy(dest, src ? src : "", width);
  dest[width] = '\0';
}

// Closes a connect attempt that did not succeed, and gives its result.
uint32_t fail_connect(zel_http_client *c, uint32_t result) noexcept {
  zel::stream_close(c->stream, false);
  return result;
}

uint32_t finish_connect(zel_http_client *c, int fd, uint32_t timeout_ms) noexcept {
  if (zel::stream_status(c->stream) == ZEL_HTTP_CLIENT_CONNECTING) {
    switch (zel::wait_socket(fd, POLLIN | POLLOUT, c->stream.ipc, timeout_ms, false)) {
    case SocketWait::ready: break;
    case SocketWait::timed_out: return fail_connect(c, 6);
    case SocketWait::woken:
    case SocketWait::failed: return fail_connect(c, 3);
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error != 0) {
      c->last_os_error = error;
      return fail_connect(c, 3);
    }
    // A disconnect from another thread may have closed the attempt meanwhile.
    if (!zel::guard_set_status(c->stream.guard, c->stream.status, ZEL_HTTP_CLIENT_CONNECTED))
      return ZEL_HTTP_ERR_CONNECT;
  }
  zel_socket_get_ip(fd, c->self_ip, sizeof c->self_ip);
  c->self_port = zel_socket_get_port(fd);
  return 0;
}

uint32_t start_connect(zel_http_client *c, int fd, const char *ip, uint16_t port) noexcept {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (!ip || inet_pton(AF_INET, ip, &addr.sin_addr) != 1) return ZEL_HTTP_ERR_CONNECT;
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  } while (r < 0 && errno == EINTR);
  if (r == 0)
    return zel::guard_set_status(c->stream.guard, c->stream.status, ZEL_HTTP_CLIENT_CONNECTED)
               ? ZEL_HTTP_OK
               : ZEL_HTTP_ERR_CONNECT;
  if (errno == EINPROGRESS) return ZEL_HTTP_OK;
  c->last_os_error = errno;
  return ZEL_HTTP_ERR_CONNECT;
}

// Makes the socket and publishes it with status 1, entered for the connect.
// Returns the descriptor, or -1 with `*result` set.
int open_socket(zel_http_client *c, uint32_t *result) noexcept {
  zel::HttpStream &s = c->stream;
  std::lock_guard lock(s.guard.mutex);
  // A socket closed under a still-running operation counts as in use.
  if (s.status != ZEL_HTTP_CLIENT_DISCONNECTED || s.guard.closing_fd >= 0) {
    *result = 4;
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ZEL_LOGI("socket failed");
    *result = 7;
    return -1;
  }
  if (zel_socket_set_nonblock(fd) != ZEL_SOCKET_OK) {
    ZEL_LOGI("zel_set_nonblock failed");
    ::close(fd);
    *result = 7;
    return -1;
  }
  // A wake-up left from the previous connection must not end this one's
  // first wait.
  zel::ipc_drain(s.ipc);
  // Nor may bytes left from it be taken for this one's replies.
  s.framer.clear();
  s.socket = fd;
  std::atomic_ref<int32_t>(s.status).store(ZEL_HTTP_CLIENT_CONNECTING, std::memory_order_release);
  ++s.guard.users;
  return fd;
}

} // namespace

extern "C" {

zel_http_client *zel_http_client_new(void) noexcept {
  void *mem = zel_malloc(sizeof(zel_http_client));
  if (!mem) return nullptr;
  zel_ipc *ipc = zel_ipc_new();
  if (!ipc) {
    zel_free(mem);
    return nullptr;
  }
  auto *c = new (mem) zel_http_client{};
  c->ref_count = 1;
  c->stream.ipc = ipc;
  return c;
}

zel_http_client *zel_http_client_clone(zel_http_client *client) noexcept {
  if (client) zel::ref_acquire(client->ref_count);
  return client;
}

void zel_http_client_release(zel_http_client *client) noexcept {
  if (!client || !zel::ref_drop(client->ref_count)) return;
  zel::stream_close(client->stream, true);
  zel_ipc_release(client->stream.ipc);
  client->~zel_http_client();
  zel_free(client);
}

uint32_t zel_http_client_connect(zel_http_client *client, const char *ip, uint16_t port,
                                 uint32_t timeout_ms) noexcept {
  if (!client) return ZEL_HTTP_ERR_CLOSED;
  uint32_t result = 0;
  client->last_os_error = 0;
  int fd = open_socket(client, &result);
  if (fd < 0) return result;
  result = start_connect(client, fd, ip, port);
  if (result == 0) {
    copy_text(client->server_ip, ZEL_HTTP_IP_WIDTH, ip);
    client->server_port = port;
    result = finish_connect(client, fd, timeout_ms);
  } else {
    fail_connect(client, result);
  }
  zel::guard_leave(client->stream.guard);
  return result;
}

uint32_t zel_http_client_disconnect(zel_http_client *client) noexcept {
  if (!client) return ZEL_HTTP_ERR_CLOSED;
  return zel::stream_close(client->stream, true) ? ZEL_HTTP_OK : ZEL_HTTP_ERR_CLOSED;
}

int32_t zel_http_client_get_status(const zel_http_client *client) noexcept {
  return client ? zel::stream_status(client->stream) : ZEL_HTTP_CLIENT_DISCONNECTED;
}

const char *zel_http_client_get_self_ip(const zel_http_client *client) noexcept {
  return client ? client->self_ip : "";
}

uint16_t zel_http_client_get_self_port(const zel_http_client *client) noexcept {
  return client ? client->self_port : 0;
}

const char *zel_http_client_get_server_ip(const zel_http_client *client) noexcept {
  return client ? client->server_ip : "";
}

int zel_http_client_get_last_os_error(const zel_http_client *client) noexcept {
  return client ? client->last_os_error : 0;
}

uint16_t zel_http_client_get_server_port(const zel_http_client *client) noexcept {
  return client ? client->server_port : 0;
}

ZEL_HTTP_STREAM_DEFINE(zel_http_client, server_ip, server_port)

} // extern "C"
