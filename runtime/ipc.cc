// The loopback wake-up channel that ends blocking waits, the poll-based
// selector through which every thread of the library waits, and the socket
// utilities shared by the transport and messaging code.
#include "runtime/ipc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/thread.h"

namespace {

constexpr char kStopText[] = "MSG_STOP";
constexpr char kReselectText[] = "MSG_RESELECT";

// The system's error text, logged twice as perror(strerror(errno)) printed it.
void print_errno() noexcept {
  const int saved = errno;
  const char *text = std::strerror(saved);
  ZEL_LOGE("%s: %s", text, text);
}

sockaddr_in loopback(uint16_t port) noexcept {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binds to 127.0.0.1 on a port of the system's choice and connects the socket
// to that same address: the kernel then delivers only datagrams whose source
// is the channel itself, so no other local process can stop our threads.
// SO_REUSEADDR is deliberately not set: with it, the system may hand the same
// port to two channels (of this or another process), which would then receive
// each other's messages.
bool bind_to_self(zel_ipc *channel) noexcept {
  sockaddr_in a = loopback(0);
  if (bind(channel->socket, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
  channel->port = zel_socket_get_port(channel->socket);
  a = loopback(channel->port);
  return channel->port != 0 && connect(channel->socket, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

void send_text(zel_ipc *channel, const char *text, size_t length) noexcept {
  // The socket is connected to its own address, which is the 127.0.0.1 port
  // the message goes to.
  (void)send(channel->socket, text, length, MSG_NOSIGNAL);
}

// The entry for `fd`, or null.
pollfd *find_entry(zel_selector *s, int32_t fd) noexcept {
  for (uint32_t i = 0; i < s->nfds; ++i)
    if (s->fds[i].fd == fd) return &s->fds[i];
  return nullptr;
}

void watch(zel_selector *s, int32_t fd, short events) noexcept {
  if (!s) return;
  if (fd < 0) {
    s->overflow = 1;
    return;
  }
  pollfd *e = find_entry(s, fd);
  if (!e) {
    if (s->nfds == ZEL_SELECTOR_CAPACITY) {
      s->overflow = 1;
      return;
    }
    e = &s->fds[s->nfds++];
    *e = pollfd{fd, 0, 0};
  }
  e->events = static_cast<short>(e->events | events);
  if (s->max_fd <= fd) s->max_fd = fd + 1;
}

uint32_t has_flag(zel_selector *s, int32_t fd, short watched, short ready) noexcept {
  pollfd *e = s ? find_entry(s, fd) : nullptr;
  if (!e || !(e->events & watched)) return 0;
  if (!s->waited) return 1;
  return (e->revents & ready) ? 1 : 0;
}

sockaddr_in local_address(int32_t socket, bool &ok) noexcept {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ok = getsockname(socket, reinterpret_cast<sockaddr *>(&a), &len) == 0 && a.sin_family == AF_INET;
  return a;
}

std::atomic<bool> g_sigpipe_ignored{false};

} // namespace

extern "C" {

zel_ipc *zel_ipc_new(void) noexcept {
  auto *channel = static_cast<zel_ipc *>(zel::zel_calloc(sizeof(zel_ipc)));
  if (!channel) return nullptr;
  channel->socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (channel->socket < 0) {
    zel_free(channel);
    return nullptr;
  }
  bool ok = zel_socket_set_nonblock(channel->socket) == ZEL_SOCKET_OK;
  if (ok && !bind_to_self(channel)) {
    print_errno();
    ok = false;
  }
  if (!ok) {
    close(channel->socket);
    zel_free(channel);
    return nullptr;
  }
  return channel;
}

void zel_ipc_release(zel_ipc *channel) noexcept {
  if (!channel) return;
  if (channel->socket != 0) {
    shutdown(channel->socket, SHUT_RDWR);
    close(channel->socket);
    channel->socket = 0;
  }
  zel_free(channel);
}

int32_t zel_ipc_get_socket_no(zel_ipc *channel) noexcept {
  return channel ? channel->socket : -1;
}

uint32_t zel_ipc_send(zel_ipc *channel, const zel_ipc_msg *msg) noexcept {
  if (!channel || !msg) return ZEL_IPC_ERR_BAD_MSG;
  switch (msg->type) {
  case MSG_STOP: send_text(channel, kStopText, sizeof kStopText - 1); return ZEL_IPC_OK;
  case MSG_RESELECT: send_text(channel, kReselectText, sizeof kReselectText - 1); return ZEL_IPC_OK;
  case MSG_TEXT: {
    // At most one byte short of the record, so the receiver's copy always
    // ends in a terminator.
    const size_t length = strnlen(msg->text, sizeof msg->text - 1);
    if (length == 0) return ZEL_IPC_ERR_BAD_MSG;
    send_text(channel, msg->text, length);
    return ZEL_IPC_OK;
  }
  default: return ZEL_IPC_ERR_BAD_MSG;
  }
}

uint32_t zel_ipc_send_stop_msg(zel_ipc *channel) noexcept {
  if (channel) send_text(channel, kStopText, sizeof kStopText - 1);
  return ZEL_IPC_OK;
}

uint32_t zel_ipc_recv(zel_ipc *channel, zel_ipc_msg *msg) noexcept {
  if (!channel || !msg) return ZEL_IPC_ERR_RECV;
  std::memset(msg->text, 0, sizeof msg->text);
  const ssize_t n = recv(channel->socket, msg->text, sizeof msg->text - 1, 0);
  if (n < 0) {
    print_errno();
    return ZEL_IPC_ERR_RECV;
  }
  if (n == 0) return ZEL_IPC_ERR_RECV;
  const auto length = static_cast<size_t>(n);
  if (length >= sizeof kStopText - 1 && std::memcmp(msg->text, kStopText, sizeof kStopText - 1) == 0)
    msg->type = MSG_STOP;
  else if (length >= sizeof kReselectText - 1 &&
           std::memcmp(msg->text, kReselectText, sizeof kReselectText - 1) == 0)
    msg->type = MSG_RESELECT;
  return ZEL_IPC_OK;
}

zel_selector *zel_selector_new(void) noexcept {
  auto *s = static_cast<zel_selector *>(zel::zel_calloc(sizeof(zel_selector)));
  if (s) s->ref_count = 1;
  return s;
}

zel_selector *zel_selector_clone(zel_selector *selector) noexcept {
  if (selector) zel::ref_acquire(selector->ref_count);
  return selector;
}

void zel_selector_release(zel_selector *selector) noexcept {
  if (selector && zel::ref_drop(selector->ref_count)) zel_free(selector);
}

void zel_selector_reset(zel_selector *selector) noexcept {
  if (!selector) return;
  selector->max_fd = 0;
  selector->nfds = 0;
  selector->overflow = 0;
  selector->waited = 0;
}

void zel_selector_set_read(zel_selector *selector, int32_t fd) noexcept {
  watch(selector, fd, POLLIN);
}

void zel_selector_set_write(zel_selector *selector, int32_t fd) noexcept {
  watch(selector, fd, POLLOUT);
}

uint32_t zel_selector_run_once(zel_selector *selector, uint32_t timeout) noexcept {
  if (!selector || selector->overflow) return ZEL_SELECT_FAILED;
  for (uint32_t i = 0; i < selector->nfds; ++i)
    selector->fds[i].revents = 0;
  selector->waited = 1;
  // A signal that interrupts the wait does not end it: the wait resumes for
  // the time that is left.
  const uint64_t deadline = zel::monotonic_us() + uint64_t{timeout} * 1000u;
  for (;;) {
    int wait_ms = -1;
    if (timeout != 0) {
      const uint64_t now = zel::monotonic_us();
      const uint64_t left_ms = now >= deadline ? 0 : (deadline - now + 999u) / 1000u;
      wait_ms = static_cast<int>(std::min<uint64_t>(left_ms, INT_MAX));
    }
    const int rc = poll(selector->fds, selector->nfds, wait_ms);
    if (rc > 0) break;
    if (rc == 0) return ZEL_SELECT_TIMEOUT;
    if (errno != EINTR) return ZEL_SELECT_FAILED;
  }
  // select fails on a descriptor that is not open; keep that result.
  for (uint32_t i = 0; i < selector->nfds; ++i)
    if (selector->fds[i].revents & POLLNVAL) return ZEL_SELECT_FAILED;
  return ZEL_SELECT_READY;
}

uint32_t zel_selector_is_readable(zel_selector *selector, int32_t fd) noexcept {
  return has_flag(selector, fd, POLLIN, POLLIN | POLLHUP | POLLERR);
}

uint32_t zel_selector_is_writeable(zel_selector *selector, int32_t fd) noexcept {
  return has_flag(selector, fd, POLLOUT, POLLOUT | POLLHUP | POLLERR);
}

uint32_t zel_socket_init(void) noexcept {
  if (!g_sigpipe_ignored.exchange(true)) signal(SIGPIPE, SIG_IGN);
  return ZEL_SOCKET_OK;
}

uint32_t zel_socket_set_nonblock(int32_t socket) noexcept {
  const int flags = fcntl(socket, F_GETFL, 0);
  if (flags < 0) return ZEL_SOCKET_ERR_FLAGS;
  (void)fcntl(socket, F_SETFL, flags | O_NONBLOCK);
  return ZEL_SOCKET_OK;
}

uint32_t zel_socket_set_block(int32_t socket) noexcept {
  const int flags = fcntl(socket, F_GETFL, 0);
  if (flags < 0) return ZEL_SOCKET_ERR_FLAGS;
  (void)fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
  return ZEL_SOCKET_OK;
}

uint32_t zel_socket_get_ip(int32_t socket, char *dest, uint32_t length) noexcept {
  bool ok = false;
  const sockaddr_in a = local_address(socket, ok);
  char text[INET_ADDRSTRLEN] = {};
  if (!ok || !dest || !inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) return ZEL_SOCKET_ERR_ADDRESS;
  if (length == 0) return ZEL_SOCKET_OK;
  const size_t n = std::min<size_t>(std::strlen(text), length - 1);
  std::memcpy(dest, text, n);
  dest[n] = '\0';
  return ZEL_SOCKET_OK;
}

uint16_t zel_socket_get_port(int32_t socket) noexcept {
  bool ok = false;
  const sockaddr_in a = local_address(socket, ok);
  return ok ? ntohs(a.sin_port) : 0;
}

uint32_t zel_socket_has_error(int32_t socket) noexcept {
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return 1;
  return error != 0 ? 1 : 0;
}

uint32_t zel_socket_get_ipv4_bytes(int32_t socket) noexcept {
  bool ok = false;
  (void)local_address(socket, ok);
  return 0;
}

} // extern "C"

namespace zel {

WaitResult wait_readable_us(int fd, uint64_t timeout_us) noexcept {
  pollfd p{fd, POLLIN, 0};
  const uint64_t deadline = monotonic_us() + timeout_us;
  for (;;) {
    const uint64_t now = monotonic_us();
    const uint64_t left = now >= deadline ? 0 : deadline - now;
    timespec ts{static_cast<time_t>(left / 1000000u), static_cast<long>((left % 1000000u) * 1000u)};
    const int rc = ppoll(&p, 1, &ts, nullptr);
    if (rc > 0) return (p.revents & POLLNVAL) ? WaitResult::failed : WaitResult::ready;
    if (rc == 0) return WaitResult::timeout;
    if (errno != EINTR) return WaitResult::failed;
  }
}

} // namespace zel

namespace zel {

void ipc_drain(zel_ipc *channel) noexcept {
  if (!channel || channel->socket <= 0) return;
  char scratch[64];
  while (::recv(channel->socket, scratch, sizeof scratch, MSG_DONTWAIT) >= 0) {
  }
}

} // namespace zel
