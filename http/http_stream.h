// The connection core under both connection objects: the outgoing client
// connection of the RTSP session (http_client.h) and the server's accepted
// connections (http_conn.h) are the same thing seen from two sides: a
// non-blocking socket, a wake-up channel that ends its waits, a guard that
// decides who closes the socket, and a framer that turns received bytes into
// whole messages. The two objects keep their own exported interfaces and
// forward here.
#pragma once

#include <cstdint>
#include <span>

#include "http/http_frame.h"
#include "http/http_io.h"
#include "http/http_msg.h"

struct zel_ipc;

namespace zel {

struct HttpStream {
  explicit HttpStream(int32_t open_value, bool log_partial_replies) noexcept
      : open_status(open_value), log_partial(log_partial_replies) {}

  int32_t status = 0;   // 0 closed; open_status while operations may run
  int socket = -1;      // non-blocking socket while status is not 0, else -1
  zel_ipc *ipc = nullptr; // owned by the connection object; ends the waits
  uint32_t recv_buf_size = ZEL_HTTP_RECV_BUF_SIZE;
  const int32_t open_status;
  // Log "recv: EAGAIN\n" when a read ends with the bytes so far not being one
  // whole RTSP message (the client connection does; a server one does not).
  const bool log_partial;
  SocketGuard guard;
  // Bytes received and not yet handed out, used only on the thread that
  // runs the receives.
  MessageFramer framer;
};

// One operation on an open connection: holds the socket open until it ends;
// fd() is -1 when the connection was not open.
class StreamUse {
public:
  explicit StreamUse(HttpStream &s) noexcept
      : s_(s), fd_(guard_enter(s.guard, s.status, s.socket, s.open_status)) {}
  ~StreamUse() {
    if (fd_ >= 0) guard_leave(s_.guard);
  }
  StreamUse(const StreamUse &) = delete;
  StreamUse &operator=(const StreamUse &) = delete;
  int fd() const noexcept { return fd_; }
  // A close from another thread came while the operation was inside.
  bool closed() const noexcept { return load_status(s_.status) != s_.open_status; }

private:
  HttpStream &s_;
  int fd_;
};

// Called by stream_recv_each with every piece of received bytes.
using ByteSink = void (*)(const uint8_t *bytes, uint32_t count, void *data);

// Status that other threads may change.
int32_t stream_status(const HttpStream &s) noexcept;
// The socket while open, -1 after close.
int stream_socket(HttpStream &s) noexcept;
// Closes the connection once (see guard_close); `wake` also sends MSG_STOP on
// its channel. False when it was already closed.
bool stream_close(HttpStream &s, bool wake) noexcept;

// Send: waits at most `timeout_ms` for room (0 polls once), then sends every
// byte. 0 sent; 1 woken or the wait failed; 5 not open, not every byte sent,
// or (send_msg) the message has no type; 6 time-out.
uint32_t stream_send(HttpStream &s, std::span<const uint8_t> bytes, uint32_t timeout_ms) noexcept;
uint32_t stream_send_msg(HttpStream &s, zel_http_msg *msg, uint32_t timeout_ms) noexcept;

// Receives one whole message (header block and the body its Content-Length
// declares) within `timeout_ms` counted over the whole message (0: no
// limit), and loads it into `msg`; bytes that follow it stay for the next
// receive, so pipelined messages come one per call. `ip` and `port` become
// the message's when bytes were taken (results 0 and 9).
//   0 a message was loaded;
//   1 the wait failed or was woken (a disconnect from another thread);
//   5 not open;
//   6 no whole message within the time-out: nothing arrived yet, or only a
//     part of one, which is kept for the next receive;
//   8 the peer closed or reset the connection before a whole message came
//     (every later receive gives 8 too);
//   9 the bytes cannot be a message within the framer's limits (bad start
//     line or header block, header block or declared body too long); every
//     buffered byte is dropped;
//  10 no memory for the bytes.
uint32_t stream_recv_msg(HttpStream &s, zel_http_msg *msg, uint32_t timeout_ms, const char *ip,
                         uint16_t port) noexcept;
// Appends one piece of received bytes (kept ones first, else one read of at
// most the receive buffer size after a wait of `timeout_ms`, 0: no limit) to
// `content`. 0, 1, 5, 6, 8 as above; 9 the content would pass
// ZEL_HTTP_MAX_CONTENT_LENGTH or no memory to store; 10 no buffer memory.
uint32_t stream_recv_content(HttpStream &s, zel_http_content *content, uint32_t timeout_ms) noexcept;
// Waits as stream_recv_content, then hands every kept and waiting byte to
// `sink`, in pieces of at most the receive buffer size. 0 once delivered, or
// 1, 5, 6, 10.
uint32_t stream_recv_each(HttpStream &s, ByteSink sink, void *data, uint32_t timeout_ms) noexcept;

} // namespace zel
