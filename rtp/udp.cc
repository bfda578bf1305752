// UDP endpoint: a datagram socket bound on all interfaces with a receive
// thread that hands each datagram to the owner's listener, stopped through
// the endpoint's wake-up channel.
#include "rtp/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/ipc.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/thread.h"

namespace zel {
namespace {

constexpr size_t kMaxDatagram = 4096;

// Logs the error text with itself as the prefix ("text: text"), as
// perror(strerror(errno)) printed it.
void print_errno() noexcept {
  const char *text = std::strerror(errno);
  ZEL_LOGE("%s: %s", text, text);
}

void close_socket(zel_udp *udp) noexcept {
  if (udp->socket >= 0) close(udp->socket);
  udp->socket = -1;
}

uint64_t now_usec() noexcept {
  timeval tv{};
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

int open_bound_socket(zel_udp *udp) noexcept {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(udp->port);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    print_errno();
    close(fd);
    return -1;
  }
  return fd;
}

// Reads one datagram and hands it to the listener. Returns false when the
// loop must end because the socket failed.
bool read_one(zel_udp *udp, uint8_t *buf) noexcept {
  std::atomic_ref<uint64_t>(udp->last_read).store(now_usec(), std::memory_order_relaxed);
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const ssize_t n =
      recvfrom(udp->socket, buf, kMaxDatagram, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
  if (n < 0) {
    // Interruptions and errors queued from earlier sends do not end the loop.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) return true;
    print_errno();
    return false;
  }
  // An empty datagram carries nothing; anyone could send one, so it must not
  // stop the endpoint.
  if (n == 0 || !udp->read_listener) return true;
  char ip[32] = {};
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  udp->read_listener(udp, udp->listener_data, buf, static_cast<int>(n), ip, ntohs(from.sin_port));
  return true;
}

// True when the wake-up channel asks the loop to end.
bool stop_requested(zel_udp *udp) noexcept {
  zel_ipc_msg msg{};
  return zel_ipc_recv(udp->ipc, &msg) == ZEL_IPC_OK && msg.type == MSG_STOP;
}

void *receive_loop(void *arg) {
  auto *udp = static_cast<zel_udp *>(arg);
  uint8_t buf[kMaxDatagram];
  const int wake = zel_ipc_get_socket_no(udp->ipc);
  for (;;) {
    zel_selector_reset(udp->selector);
    zel_selector_set_read(udp->selector, wake);
    zel_selector_set_read(udp->selector, udp->socket);
    if (zel_selector_run_once(udp->selector, 0) != ZEL_SELECT_READY) break;
    if (zel_selector_is_readable(udp->selector, wake)) {
      // The socket waits for the next pass: a stop must win over traffic.
      if (stop_requested(udp)) break;
    } else if (zel_selector_is_readable(udp->selector, udp->socket)) {
      if (!read_one(udp, buf)) break;
    }
  }
  return nullptr;
}

} // namespace
} // namespace zel

extern "C" {

zel_udp *zel_udp_new(uint16_t port) noexcept {
  auto *udp = static_cast<zel_udp *>(zel::zel_calloc(sizeof(zel_udp)));
  if (!udp) return nullptr;
  udp->ref_count = 1;
  udp->socket = -1;
  udp->port = port;
  udp->selector = zel_selector_new();
  udp->ipc = zel_ipc_new();
  if (!udp->selector || !udp->ipc) {
    zel_selector_release(udp->selector);
    zel_ipc_release(udp->ipc);
    zel_free(udp);
    return nullptr;
  }
  return udp;
}

zel_udp *zel_udp_clone(zel_udp *udp) noexcept {
  if (udp) zel::ref_acquire(udp->ref_count);
  return udp;
}

void zel_udp_release(zel_udp *udp) noexcept {
  if (!udp || !zel::ref_drop(udp->ref_count)) return;
  if (udp->thread) zel_udp_stop(udp);
  zel_ipc_release(udp->ipc);
  zel_selector_release(udp->selector);
  zel_free(udp);
}

void zel_udp_set_read_listener(zel_udp *udp, zel_udp_read_listener listener, void *data) noexcept {
  if (!udp) return;
  udp->read_listener = listener;
  udp->listener_data = data;
}

uint32_t zel_udp_start(zel_udp *udp) noexcept {
  if (!udp || udp->thread) return ZEL_UDP_ERR_START;
  udp->socket = zel::open_bound_socket(udp);
  if (udp->socket < 0) return ZEL_UDP_ERR_START;
  if (udp->port == 0) udp->port = zel_socket_get_port(udp->socket);
  // A stop sent after the last receive thread had ended on its own is still
  // queued; it must not end the new thread at once.
  zel::ipc_drain(udp->ipc);
  zel_thread *thread = zel_thread_new(zel::receive_loop, udp, "udp");
  if (thread) zel_thread_start(thread);
  if (!thread || !thread->joinable) {
    zel_thread_release(thread);
    zel::close_socket(udp);
    return ZEL_UDP_ERR_START;
  }
  udp->thread = thread;
  return ZEL_UDP_OK;
}

uint32_t zel_udp_stop(zel_udp *udp) noexcept {
  if (!udp || !udp->thread) return ZEL_UDP_ERR_NOT_RUNNING;
  zel_ipc_send_stop_msg(udp->ipc);
  zel_thread_join(udp->thread);
  zel_thread_release(udp->thread);
  udp->thread = nullptr;
  shutdown(udp->socket, SHUT_RDWR);
  zel::close_socket(udp);
  return ZEL_UDP_OK;
}

int zel_udp_is_running(const zel_udp *udp) noexcept {
  return udp && udp->thread ? 1 : 0;
}

uint16_t zel_udp_get_port(const zel_udp *udp) noexcept {
  return udp ? udp->port : 0;
}

uint64_t zel_udp_get_last_read(const zel_udp *udp) noexcept {
  if (!udp) return 0;
  return std::atomic_ref<uint64_t>(const_cast<zel_udp *>(udp)->last_read).load(std::memory_order_relaxed);
}

int zel_udp_send_to(zel_udp *udp, const char *ip, uint16_t port, const uint8_t *bytes,
                    uint32_t length) noexcept {
  if (!udp || !ip || (length && !bytes) || udp->socket < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1) return -1;
  const ssize_t n =
      sendto(udp->socket, bytes, length, 0, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  return static_cast<int>(n);
}

} // extern "C"

namespace zel {
namespace {

bool link_aimed(const UdpLink &link, const char *ip, uint16_t port) noexcept {
  return link.fd >= 0 && link.port == port && std::strncmp(link.ip, ip, sizeof link.ip) == 0;
}

bool link_connect(UdpLink &link, const char *ip, uint16_t port) noexcept {
  udp_link_close(link);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (std::strlen(ip) >= sizeof link.ip || inet_pton(AF_INET, ip, &to.sin_addr) != 1) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
    close(fd);
    return false;
  }
  link.fd = fd;
  link.addr = to.sin_addr.s_addr;
  link.port = port;
  std::memcpy(link.ip, ip, std::strlen(ip) + 1);
  return true;
}

} // namespace

int udp_link_send(UdpLink &link, const char *ip, uint16_t port, const iovec *datagrams, uint32_t count,
                  uint32_t *sent) noexcept {
  *sent = 0;
  if (!ip || (!link_aimed(link, ip, port) && !link_connect(link, ip, port))) return ZEL_UDP_LINK_FAILED;
  constexpr uint32_t kBatch = 32;
  mmsghdr msgs[kBatch];
  while (*sent < count) {
    const uint32_t n = std::min(count - *sent, kBatch);
    for (uint32_t i = 0; i < n; ++i) {
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = const_cast<iovec *>(&datagrams[*sent + i]);
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int r = sendmmsg(link.fd, msgs, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno == ECONNREFUSED ? ZEL_UDP_LINK_REFUSED : ZEL_UDP_LINK_FAILED;
    }
    *sent += static_cast<uint32_t>(r);
    // A short count: the next datagram failed; sending again reports why.
    if (static_cast<uint32_t>(r) < n) {
      const ssize_t one = send(link.fd, datagrams[*sent].iov_base, datagrams[*sent].iov_len, 0);
      if (one < 0) return errno == ECONNREFUSED ? ZEL_UDP_LINK_REFUSED : ZEL_UDP_LINK_FAILED;
      ++*sent;
    }
  }
  return ZEL_UDP_LINK_OK;
}

void udp_link_close(UdpLink &link) noexcept {
  if (link.fd >= 0) close(link.fd);
  link.fd = -1;
  link.port = 0;
  link.ip[0] = '\0';
}

} // namespace zel
