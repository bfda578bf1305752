// The connection core: sends and receives on a non-blocking socket whose
// every wait also watches a wake-up channel, with received bytes framed into
// whole messages.
#include "http/http_stream.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "runtime/log.h"

namespace zel {

namespace {

using Clock = std::chrono::steady_clock;

// Result of a wait that starts a send (POLLOUT) or receive (POLLIN); a
// receive's time-out of 0 waits without limit, a send's polls once.
uint32_t wait_result(const StreamUse &use, HttpStream &s, short events, uint32_t timeout_ms) noexcept {
  switch (wait_socket(use.fd(), events, s.ipc, timeout_ms, events == POLLIN)) {
  case SocketWait::ready: return use.closed() ? ZEL_HTTP_ERR_WAIT : ZEL_HTTP_OK;
  case SocketWait::timed_out: return ZEL_HTTP_ERR_TIMEOUT;
  case SocketWait::woken:
  case SocketWait::failed: return ZEL_HTTP_ERR_WAIT;
  }
  return ZEL_HTTP_ERR_WAIT;
}

// The time left of a receive's whole time-out, for one more wait: 0 when it
// has run out. A receive without limit always has 0 to pass on (no limit).
bool time_left(Clock::time_point deadline, uint32_t timeout_ms, uint32_t *left_ms) noexcept {
  *left_ms = 0;
  if (timeout_ms == 0) return true;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  *left_ms = static_cast<uint32_t>(std::min<decltype(left)>(left, timeout_ms));
  return true;
}

// Reads what is waiting into the framer: the count read, 0 when the peer
// closed or failed, or none could be stored.
uint32_t read_into_framer(HttpStream &s, int fd, bool *no_memory) noexcept {
  std::span<uint8_t> room = s.framer.room(s.recv_buf_size);
  *no_memory = room.empty();
  if (room.empty()) return 0;
  bool eagain = false;
  uint32_t n = read_waiting(fd, room, &eagain);
  s.framer.commit(n);
  if (s.log_partial && eagain && !is_whole_rtsp_message(s.framer.pending())) ZEL_LOGI("recv: EAGAIN\n");
  return n;
}

// Hands out up to `limit` kept bytes; false when none were kept.
template <class Give> bool give_kept(HttpStream &s, uint32_t limit, Give &&give) noexcept {
  std::span<const uint8_t> kept = s.framer.pending();
  if (kept.empty()) return false;
  size_t n = std::min<size_t>(kept.size(), limit ? limit : kept.size());
  give(kept.first(n));
  s.framer.consume(n);
  return true;
}

uint32_t add_to_content(zel_http_content *content, std::span<const uint8_t> bytes) noexcept {
  if (zel_http_content_get_size(content) + uint64_t{bytes.size()} > ZEL_HTTP_MAX_CONTENT_LENGTH)
    return ZEL_HTTP_ERR_BAD_MESSAGE;
  return zel_http_content_add_data(content, bytes.data(), static_cast<uint32_t>(bytes.size())) == 0
             ? ZEL_HTTP_OK
             : ZEL_HTTP_ERR_BAD_MESSAGE;
}

} // namespace

int32_t stream_status(const HttpStream &s) noexcept {
  return load_status(s.status);
}

int stream_socket(HttpStream &s) noexcept {
  std::lock_guard lock(s.guard.mutex);
  return s.socket;
}

bool stream_close(HttpStream &s, bool wake) noexcept {
  return guard_close(s.guard, s.status, s.socket, wake ? s.ipc : nullptr);
}

uint32_t stream_send(HttpStream &s, std::span<const uint8_t> bytes, uint32_t timeout_ms) noexcept {
  StreamUse use(s);
  if (use.fd() < 0) return ZEL_HTTP_ERR_CLOSED;
  if (uint32_t r = wait_result(use, s, POLLOUT, timeout_ms)) return r;
  return send_all(use.fd(), s.ipc, bytes, timeout_ms);
}

uint32_t stream_send_msg(HttpStream &s, zel_http_msg *msg, uint32_t timeout_ms) noexcept {
  if (stream_status(s) != s.open_status) return ZEL_HTTP_ERR_CLOSED;
  const uint8_t *bytes = zel_http_msg_to_bytes(msg);
  if (!bytes) return ZEL_HTTP_ERR_CLOSED; // no type set (or no memory): nothing to send
  return stream_send(s, {bytes, zel_http_msg_get_bytes_length(msg)}, timeout_ms);
}

uint32_t stream_send_content(HttpStream &s, const zel_http_content *content, uint32_t timeout_ms) noexcept {
  return stream_send(s, {zel_http_content_get_data(content), zel_http_content_get_size(content)}, timeout_ms);
}

uint32_t stream_recv_msg(HttpStream &s, zel_http_msg *msg, uint32_t timeout_ms, const char *ip,
                         uint16_t port) noexcept {
  StreamUse use(s);
  if (use.fd() < 0 || !msg) return ZEL_HTTP_ERR_CLOSED;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    MessageFramer::Take taken = s.framer.take(msg);
    if (taken != MessageFramer::Take::incomplete) {
      zel_http_msg_set_ip(msg, ip);
      zel_http_msg_set_port(msg, port);
      return taken == MessageFramer::Take::whole ? 0 : 9;
    }
    uint32_t left_ms = 0;
    if (!time_left(deadline, timeout_ms, &left_ms)) return ZEL_HTTP_ERR_TIMEOUT;
    if (uint32_t r = wait_result(use, s, POLLIN, left_ms)) return r;
    bool no_memory = false;
    if (read_into_framer(s, use.fd(), &no_memory) == 0)
      return no_memory ? ZEL_HTTP_ERR_NO_MEMORY : ZEL_HTTP_ERR_PEER_GONE;
  }
}

uint32_t stream_recv_content(HttpStream &s, zel_http_content *content, uint32_t timeout_ms) noexcept {
  StreamUse use(s);
  if (use.fd() < 0 || !content) return ZEL_HTTP_ERR_CLOSED;
  uint32_t result = 0;
  if (give_kept(s, s.recv_buf_size, [&](std::span<const uint8_t> b) { result = add_to_content(content, b); }))
    return result;
  if (uint32_t r = wait_result(use, s, POLLIN, timeout_ms)) return r;
  RecvBuffer buf(s.recv_buf_size);
  if (!buf.data) return ZEL_HTTP_ERR_NO_MEMORY;
  bool eagain = false;
  uint32_t n = read_waiting(use.fd(), {buf.data, buf.size}, &eagain);
  if (n == 0) return ZEL_HTTP_ERR_PEER_GONE;
  return add_to_content(content, {buf.data, n});
}

uint32_t stream_recv_each(HttpStream &s, ByteSink sink, void *data, uint32_t timeout_ms) noexcept {
  StreamUse use(s);
  if (use.fd() < 0) return ZEL_HTTP_ERR_CLOSED;
  auto deliver = [&](std::span<const uint8_t> b) {
    if (sink) sink(b.data(), static_cast<uint32_t>(b.size()), data);
  };
  // Kept bytes are delivered at once; what else is waiting follows without
  // a wait.
  bool had_kept = false;
  while (give_kept(s, s.recv_buf_size, deliver))
    had_kept = true;
  if (!had_kept)
    if (uint32_t r = wait_result(use, s, POLLIN, timeout_ms)) return r;
  RecvBuffer buf(s.recv_buf_size);
  if (!buf.data) return ZEL_HTTP_ERR_NO_MEMORY;
  bool eagain = false;
  while (uint32_t n = read_waiting(use.fd(), {buf.data, buf.size}, &eagain)) {
    if (s.log_partial && eagain && !is_whole_rtsp_message({buf.data, n})) ZEL_LOGI("recv: EAGAIN\n");
    deliver({buf.data, n});
    std::memset(buf.data, 0, buf.size);
  }
  return 0;
}

} // namespace zel
