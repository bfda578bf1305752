// Socket plumbing shared by the client connection and the server's
// connections: the use guard that decides who closes a socket, waits that
// also watch a wake-up channel, and the send and read loops.
#include "http/http_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string_view>

#include "runtime/ipc.h"
#include "runtime/log.h"
#include "runtime/memory.h"

namespace zel {

namespace {

using Clock = std::chrono::steady_clock;

void store_status(int32_t &status, int32_t value) noexcept {
  std::atomic_ref<int32_t>(status).store(value, std::memory_order_release);
}

// Milliseconds left until `deadline`, as poll wants them.
int remaining_ms(Clock::time_point deadline) noexcept {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Reads one queued wake-up message, whatever it says.
void consume_wakeup(zel_ipc *ipc) noexcept {
  zel_ipc_msg msg{};
  zel_ipc_recv(ipc, &msg);
}

} // namespace

int guard_enter(SocketGuard &guard, const int32_t &status, const int &socket, int32_t open_status) noexcept {
  std::lock_guard lock(guard.mutex);
  if (status != open_status || socket < 0) return -1;
  ++guard.users;
  return socket;
}

void guard_leave(SocketGuard &guard) noexcept {
  std::lock_guard lock(guard.mutex);
  if (guard.users > 0) --guard.users;
  if (guard.users == 0 && guard.closing_fd >= 0) {
    ::close(guard.closing_fd);
    guard.closing_fd = -1;
  }
}

bool guard_close(SocketGuard &guard, int32_t &status, int &socket, zel_ipc *ipc) noexcept {
  std::lock_guard lock(guard.mutex);
  if (status == 0) return false;
  store_status(status, 0);
  if (ipc) zel_ipc_send_stop_msg(ipc);
  if (socket >= 0) {
    // Shutting down wakes an operation that is past its wait; the descriptor
    // stays valid for it until it leaves.
    ::shutdown(socket, SHUT_RDWR);
    if (guard.users == 0)
      ::close(socket);
    else
      guard.closing_fd = socket;
  }
  socket = -1;
  return true;
}

int32_t load_status(const int32_t &status) noexcept {
  return std::atomic_ref<int32_t>(const_cast<int32_t &>(status)).load(std::memory_order_acquire);
}

bool guard_set_status(SocketGuard &guard, int32_t &status, int32_t value) noexcept {
  std::lock_guard lock(guard.mutex);
  if (status == 0) return false;
  store_status(status, value);
  return true;
}

SocketWait wait_socket(int fd, short events, zel_ipc *ipc, uint32_t timeout_ms,
                       bool zero_waits_forever) noexcept {
  const bool forever = timeout_ms == 0 && zero_waits_forever;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd fds[2] = {{fd, events, 0}, {zel_ipc_get_socket_no(ipc), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, forever ? -1 : remaining_ms(deadline));
    if (n < 0 && errno == EINTR) continue; // a signal is no reason to give up the wait
    if (n < 0) {
      ZEL_LOGI("error: select");
      return SocketWait::failed;
    }
    if (n == 0) return SocketWait::timed_out;
    // The socket comes first: hang-up and errors count as ready, so the
    // operation goes on and reads the end of stream or fails its send.
    if (fds[0].revents & (events | POLLERR | POLLHUP)) return SocketWait::ready;
    if (fds[1].revents & POLLIN) {
      consume_wakeup(ipc);
      return SocketWait::woken;
    }
    if (fds[0].revents & POLLNVAL || fds[1].revents & (POLLNVAL | POLLERR)) {
      ZEL_LOGI("error: select");
      return SocketWait::failed;
    }
  }
}

uint32_t send_all(int fd, zel_ipc *ipc, std::span<const uint8_t> bytes, uint32_t timeout_ms) noexcept {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket buffer is full: wait for room rather than spin, still
      // bounded by the time-out and ended by the wake-up channel.
      switch (wait_socket(fd, POLLOUT, ipc, timeout_ms, true)) {
      case SocketWait::ready: continue;
      case SocketWait::timed_out: return ZEL_HTTP_ERR_TIMEOUT;
      case SocketWait::woken:
      case SocketWait::failed: return ZEL_HTTP_ERR_WAIT;
      }
    }
    return ZEL_HTTP_ERR_CLOSED;
  }
  return 0;
}

uint32_t read_waiting(int fd, std::span<uint8_t> buf, bool *ended_on_eagain) noexcept {
  *ended_on_eagain = false;
  if (zel_socket_has_error(fd)) return 0;
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) *ended_on_eagain = true;
    break;
  }
  return static_cast<uint32_t>(got);
}

namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) noexcept {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// `word` at the start of `s`, in any letter case, and not the start of a
// longer word.
bool starts_with_word(std::string_view s, std::string_view word) noexcept {
  return starts_with_nocase(s, word) &&
         (s.size() == word.size() || !std::isalpha(static_cast<unsigned char>(s[word.size()])));
}

// The first run of digits after the name, as a decimal number.
uint64_t declared_length(std::string_view line) noexcept {
  size_t i = 0;
  while (i < line.size() && !std::isdigit(static_cast<unsigned char>(line[i])))
    ++i;
  uint64_t v = 0;
  for (; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
    v = v * 10 + static_cast<uint64_t>(line[i] - '0');
    if (v > UINT32_MAX) return UINT64_MAX; // no body we read can be that long
  }
  return v;
}

} // namespace

bool is_whole_rtsp_message(std::span<const uint8_t> bytes) noexcept {
  std::string_view s(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start])))
    ++start;
  s.remove_prefix(start);
  if (s.size() < 5 || !starts_with_word(s, "RTSP")) return false;
  uint64_t length = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t eol = s.find('\n', pos);
    if (eol == std::string_view::npos) return false; // header block not ended
    std::string_view line = s.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = eol + 1;
    if (line.empty()) return s.size() - pos == length;
    if (starts_with_word(line, "Content-Length")) length = declared_length(line.substr(14));
  }
  return false;
}

RecvBuffer::RecvBuffer(uint32_t buffer_size) noexcept
    : data(buffer_size < UINT32_MAX ? static_cast<uint8_t *>(zel_calloc(buffer_size + 1)) : nullptr),
      size(buffer_size) {}

RecvBuffer::~RecvBuffer() {
  zel_free(data);
}

} // namespace zel
