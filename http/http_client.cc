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

// One operation on a connected client: holds the socket open until it ends.
class ClientUse {
public:
  explicit ClientUse(zel_http_client *c) noexcept
      : c_(c), fd_(zel::guard_enter(c->guard, c->status, c->socket, ZEL_HTTP_CLIENT_CONNECTED)) {}
  ~ClientUse() {
    if (fd_ >= 0) zel::guard_leave(c_->guard);
  }
  ClientUse(const ClientUse &) = delete;
  ClientUse &operator=(const ClientUse &) = delete;
  int fd() const noexcept { return fd_; }
  // A disconnect from another thread came while the operation was inside.
  bool disconnected() const noexcept { return zel::load_status(c_->status) != ZEL_HTTP_CLIENT_CONNECTED; }

private:
  zel_http_client *c_;
  int fd_;
};

// Result of the wait that starts a send (POLLOUT) or receive (POLLIN).
uint32_t wait_result(const ClientUse &use, zel_http_client *c, short events, uint32_t timeout_ms) noexcept {
  switch (zel::wait_socket(use.fd(), events, c->ipc, timeout_ms, events == POLLIN)) {
  case SocketWait::ready: return use.disconnected() ? 1 : 0;
  case SocketWait::timed_out: return 6;
  case SocketWait::woken:
  case SocketWait::failed: return 1;
  }
  return 1;
}

uint32_t send_bytes(zel_http_client *c, const uint8_t *bytes, uint32_t length, uint32_t timeout_ms) noexcept {
  ClientUse use(c);
  if (use.fd() < 0) return 5;
  if (uint32_t r = wait_result(use, c, POLLOUT, timeout_ms)) return r;
  return zel::send_all(use.fd(), c->ipc, {bytes, length}, timeout_ms);
}

// Reads the waiting bytes and logs when they are not one whole RTSP message
// (the rest of it will come with a later receive).
uint32_t read_and_check(int fd, zel::RecvBuffer &buf) noexcept {
  bool eagain = false;
  uint32_t n = zel::read_waiting(fd, {buf.data, buf.size}, &eagain);
  if (eagain && !zel::is_whole_rtsp_message({buf.data, n})) ZEL_LOGI("recv: EAGAIN\n");
  return n;
}

// The steps every receive shares: wait, buffer, read. On 0, `n` bytes are in
// `buf`.
template <class Store> uint32_t receive(zel_http_client *c, uint32_t timeout_ms, Store &&store) noexcept {
  ClientUse use(c);
  if (use.fd() < 0) return 5;
  if (uint32_t r = wait_result(use, c, POLLIN, timeout_ms)) return r;
  zel::RecvBuffer buf(c->recv_buf_size);
  if (!buf.data) return 10;
  uint32_t n = read_and_check(use.fd(), buf);
  if (n == 0) return 8;
  return store(buf.data, n);
}

// Closes a connect attempt that did not succeed, and gives its result.
uint32_t fail_connect(zel_http_client *c, uint32_t result) noexcept {
  zel::guard_close(c->guard, c->status, c->socket, nullptr);
  return result;
}

uint32_t finish_connect(zel_http_client *c, int fd, uint32_t timeout_ms) noexcept {
  if (zel::load_status(c->status) == ZEL_HTTP_CLIENT_CONNECTING) {
    switch (zel::wait_socket(fd, POLLIN | POLLOUT, c->ipc, timeout_ms, false)) {
    case SocketWait::ready: break;
    case SocketWait::timed_out: return fail_connect(c, 6);
    case SocketWait::woken:
    case SocketWait::failed: return fail_connect(c, 3);
    }
    if (zel_socket_has_error(fd)) return fail_connect(c, 3);
    // A disconnect from another thread may have closed the attempt meanwhile.
    if (!zel::guard_set_status(c->guard, c->status, ZEL_HTTP_CLIENT_CONNECTED)) return 3;
  }
  zel_socket_get_ip(fd, c->self_ip, sizeof c->self_ip);
  c->self_port = zel_socket_get_port(fd);
  return 0;
}

uint32_t start_connect(zel_http_client *c, int fd, const char *ip, uint16_t port) noexcept {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (!ip || inet_pton(AF_INET, ip, &addr.sin_addr) != 1) return 3;
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return zel::guard_set_status(c->guard, c->status, ZEL_HTTP_CLIENT_CONNECTED) ? 0 : 3;
  return errno == EINPROGRESS ? 0 : 3;
}

// Makes the socket and publishes it with status 1, entered for the connect.
// Returns the descriptor, or -1 with `*result` set.
int open_socket(zel_http_client *c, uint32_t *result) noexcept {
  std::lock_guard lock(c->guard.mutex);
  // A socket closed under a still-running operation counts as in use.
  if (c->status != ZEL_HTTP_CLIENT_DISCONNECTED || c->guard.closing_fd >= 0) {
    *result = 4;
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ZEL_LOGI("socket failed");
    *result = 7;
    return -1;
  }
  if (zel_socket_set_nonblock(fd) != 0) {
    ZEL_LOGI("zel_set_nonblock failed");
    ::close(fd);
    *result = 7;
    return -1;
  }
  // A wake-up left from the previous connection must not end this one's
  // first wait.
  zel::ipc_drain(c->ipc);
  c->socket = fd;
  std::atomic_ref<int32_t>(c->status).store(ZEL_HTTP_CLIENT_CONNECTING, std::memory_order_release);
  ++c->guard.users;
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
  c->status = ZEL_HTTP_CLIENT_DISCONNECTED;
  c->socket = -1;
  c->ipc = ipc;
  c->recv_buf_size = ZEL_HTTP_RECV_BUF_SIZE;
  return c;
}

zel_http_client *zel_http_client_clone(zel_http_client *client) noexcept {
  if (client) zel::ref_acquire(client->ref_count);
  return client;
}

void zel_http_client_release(zel_http_client *client) noexcept {
  if (!client || !zel::ref_drop(client->ref_count)) return;
  zel::guard_close(client->guard, client->status, client->socket, client->ipc);
  zel_ipc_release(client->ipc);
  client->~zel_http_client();
  zel_free(client);
}

uint32_t zel_http_client_connect(zel_http_client *client, const char *ip, uint16_t port,
                                 uint32_t timeout_ms) noexcept {
  if (!client) return 5;
  uint32_t result = 0;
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
  zel::guard_leave(client->guard);
  return result;
}

uint32_t zel_http_client_disconnect(zel_http_client *client) noexcept {
  if (!client) return 5;
  return zel::guard_close(client->guard, client->status, client->socket, client->ipc) ? 0 : 5;
}

int32_t zel_http_client_get_status(const zel_http_client *client) noexcept {
  return client ? zel::load_status(client->status) : ZEL_HTTP_CLIENT_DISCONNECTED;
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

uint16_t zel_http_client_get_server_port(const zel_http_client *client) noexcept {
  return client ? client->server_port : 0;
}

void zel_http_client_set_recv_buf_size(zel_http_client *client, uint32_t size) noexcept {
  if (client) client->recv_buf_size = size;
}

uint32_t zel_http_client_get_recv_buf_size(const zel_http_client *client) noexcept {
  return client ? client->recv_buf_size : 0;
}

uint32_t zel_http_client_send_msg(zel_http_client *client, zel_http_msg *msg, uint32_t timeout_ms) noexcept {
  if (!client || zel_http_client_get_status(client) != ZEL_HTTP_CLIENT_CONNECTED) return 5;
  const uint8_t *bytes = zel_http_msg_to_bytes(msg);
  if (!bytes) return 5; // no type set (or no memory): nothing to send
  return send_bytes(client, bytes, zel_http_msg_get_bytes_length(msg), timeout_ms);
}

uint32_t zel_http_client_send_content(zel_http_client *client, const zel_http_content *content,
                                      uint32_t timeout_ms) noexcept {
  if (!client) return 5;
  return send_bytes(client, zel_http_content_get_data(content), zel_http_content_get_size(content),
                    timeout_ms);
}

uint32_t zel_http_client_recv_msg(zel_http_client *client, zel_http_msg *msg, uint32_t timeout_ms) noexcept {
  if (!client || !msg) return 5;
  return receive(client, timeout_ms, [&](const uint8_t *bytes, uint32_t n) -> uint32_t {
    uint32_t r = zel_http_msg_load(msg, bytes, n) == 0 ? 0 : 9;
    zel_http_msg_set_ip(msg, client->server_ip);
    zel_http_msg_set_port(msg, client->server_port);
    return r;
  });
}

uint32_t zel_http_client_recv_content(zel_http_client *client, zel_http_content *content,
                                      uint32_t timeout_ms) noexcept {
  if (!client || !content) return 5;
  return receive(client, timeout_ms, [&](const uint8_t *bytes, uint32_t n) -> uint32_t {
    if (zel_http_content_get_size(content) + uint64_t{n} > ZEL_HTTP_MAX_CONTENT_LENGTH) return 9;
    return zel_http_content_add_data(content, bytes, n) == 0 ? 0 : 9;
  });
}

uint32_t zel_http_client_recv(zel_http_client *client, zel_http_client_recv_callback callback,
                              void *user_data, uint32_t timeout_ms) noexcept {
  if (!client) return 5;
  ClientUse use(client);
  if (use.fd() < 0) return 5;
  if (uint32_t r = wait_result(use, client, POLLIN, timeout_ms)) return r;
  zel::RecvBuffer buf(client->recv_buf_size);
  if (!buf.data) return 10;
  while (uint32_t n = read_and_check(use.fd(), buf)) {
    if (callback) callback(client, buf.data, n, user_data);
    std::memset(buf.data, 0, buf.size);
  }
  return 0;
}

} // extern "C"
