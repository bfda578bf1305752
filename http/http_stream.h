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
#include "zelcast/export.h"

struct zel_ipc;

namespace zel {

struct HttpStream {
  explicit HttpStream(int32_t open_value, bool log_partial_replies) noexcept
      : open_status(open_value), log_partial(log_partial_replies) {}

  int32_t status = 0;     // 0 closed; open_status while operations may run
  int socket = -1;        // non-blocking socket while status is not 0, else -1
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
uint32_t stream_send_content(HttpStream &s, const zel_http_content *content, uint32_t timeout_ms) noexcept;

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

namespace zel {

// Hands each piece of bytes of stream_recv_each to an exported callback,
// which receives the connection object itself.
template <class Conn, class Callback>
uint32_t stream_recv_each_for(Conn *conn, Callback callback, void *user_data, uint32_t timeout_ms) noexcept {
  struct Sink {
    Conn *conn;
    Callback callback;
    void *user_data;
  } sink{conn, callback, user_data};
  ByteSink to_callback = [](const uint8_t *bytes, uint32_t count, void *data) {
    auto *s = static_cast<Sink *>(data);
    if (s->callback) s->callback(s->conn, bytes, count, s->user_data);
  };
  return stream_recv_each(conn->stream, to_callback, &sink, timeout_ms);
}

} // namespace zel

// The send and receive operations that both connection objects export over
// their core, declared and defined once for the type T (zel_http_client or
// zel_http_conn) under its own prefix T_, with T_recv_callback as the type of
// the callback of T_recv. What each operation does and its results:
//
//   T_send_msg(conn, msg, timeout_ms): serializes msg and sends every byte,
//     waiting at most timeout_ms (0 polls once) for room. 0 sent; 1 the wait
//     failed or was woken (a disconnect or stop); 5 not open, not every byte
//     sent, or the message has no type (nothing sent); 6 time-out.
//   T_send_content(conn, content, timeout_ms): the content's bytes, results
//     as T_send_msg (an empty content sends nothing, 0).
//   T_recv_msg(conn, msg, timeout_ms): one whole message, as
//     stream_recv_msg: 0, 1, 5, 6, 8, 9, 10; the message's ip and port become
//     the peer's.
//   T_recv_content(conn, content, timeout_ms): one piece of bytes appended,
//     as stream_recv_content.
//   T_recv(conn, callback, user_data, timeout_ms): every kept and waiting
//     byte handed to callback(conn, bytes, count, user_data) on the
//     caller's thread, as stream_recv_each.
//   T_set_recv_buf_size / T_get_recv_buf_size: bytes read at most per read
//     (51,200 at creation).
//
// Time-outs are milliseconds; a receive's 0 waits without limit.
#define ZEL_HTTP_STREAM_DECLARE(T)                                                                           \
  ZEL_EXPORT uint32_t T##_send_msg(T *conn, zel_http_msg *msg, uint32_t timeout_ms) ZEL_NOEXCEPT;            \
  ZEL_EXPORT uint32_t T##_send_content(T *conn, const zel_http_content *content, uint32_t timeout_ms)        \
      ZEL_NOEXCEPT;                                                                                          \
  ZEL_EXPORT uint32_t T##_recv_msg(T *conn, zel_http_msg *msg, uint32_t timeout_ms) ZEL_NOEXCEPT;            \
  ZEL_EXPORT uint32_t T##_recv_content(T *conn, zel_http_content *content, uint32_t timeout_ms)              \
      ZEL_NOEXCEPT;                                                                                          \
  ZEL_EXPORT uint32_t T##_recv(T *conn, T##_recv_callback callback, void *user_data, uint32_t timeout_ms)    \
      ZEL_NOEXCEPT;                                                                                          \
  ZEL_EXPORT void T##_set_recv_buf_size(T *conn, uint32_t size) ZEL_NOEXCEPT;                                \
  ZEL_EXPORT uint32_t T##_get_recv_buf_size(const T *conn) ZEL_NOEXCEPT

// Defines the operations of ZEL_HTTP_STREAM_DECLARE(T) inside an extern "C"
// block; PEER_IP and PEER_PORT name the fields of T that a received message
// gets as its ip and port.
#define ZEL_HTTP_STREAM_DEFINE(T, PEER_IP, PEER_PORT)                                                        \
  uint32_t T##_send_msg(T *conn, zel_http_msg *msg, uint32_t timeout_ms) noexcept {                          \
    return conn ? zel::stream_send_msg(conn->stream, msg, timeout_ms) : 5;                                   \
  }                                                                                                          \
  uint32_t T##_send_content(T *conn, const zel_http_content *content, uint32_t timeout_ms) noexcept {        \
    return conn ? zel::stream_send_content(conn->stream, content, timeout_ms) : 5;                           \
  }                                                                                                          \
  uint32_t T##_recv_msg(T *conn, zel_http_msg *msg, uint32_t timeout_ms) noexcept {                          \
    return conn ? zel::stream_recv_msg(conn->stream, msg, timeout_ms, conn->PEER_IP, conn->PEER_PORT) : 5;   \
  }                                                                                                          \
  uint32_t T##_recv_content(T *conn, zel_http_content *content, uint32_t timeout_ms) noexcept {              \
    return conn ? zel::stream_recv_content(conn->stream, content, timeout_ms) : 5;                           \
  }                                                                                                          \
  uint32_t T##_recv(T *conn, T##_recv_callback callback, void *user_data, uint32_t timeout_ms) noexcept {    \
    return conn ? zel::stream_recv_each_for(conn, callback, user_data, timeout_ms) : 5;                      \
  }                                                                                                          \
  void T##_set_recv_buf_size(T *conn, uint32_t size) noexcept {                                              \
    if (conn) conn->stream.recv_buf_size = size;                                                             \
  }                                                                                                          \
  uint32_t T##_get_recv_buf_size(const T *conn) noexcept {                                                   \
    return conn ? conn->stream.recv_buf_size : 0;                                                            \
  }
