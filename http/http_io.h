// Socket plumbing shared by the outgoing client connection and the server's
// accepted connections: the guard that keeps a socket open while an operation
// uses it, the waits that also watch a wake-up channel, and the loops that
// send and read bytes on a non-blocking socket.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

struct zel_ipc;

// Results of the connection calls (zel_http_client_*, zel_http_conn_* and the
// core under them); each call's comment says which it gives and when.
inline constexpr uint32_t ZEL_HTTP_OK = 0;
inline constexpr uint32_t ZEL_HTTP_ERR_WAIT = 1;      // the wait failed or a wake-up ended it
inline constexpr uint32_t ZEL_HTTP_ERR_CONNECT = 3;   // refused, failed, or ended by a disconnect
inline constexpr uint32_t ZEL_HTTP_ERR_BUSY = 4;      // already connecting or connected
inline constexpr uint32_t ZEL_HTTP_ERR_CLOSED = 5;    // not connected, or the send could not go on
inline constexpr uint32_t ZEL_HTTP_ERR_TIMEOUT = 6;   // the time-out ran out first
inline constexpr uint32_t ZEL_HTTP_ERR_NO_SOCKET = 7; // no socket could be made
inline constexpr uint32_t ZEL_HTTP_ERR_PEER_GONE = 8; // the peer closed or reset the connection
inline constexpr uint32_t ZEL_HTTP_ERR_BAD_MESSAGE = 9;
inline constexpr uint32_t ZEL_HTTP_ERR_NO_MEMORY = 10;

// Bytes a connection reads at most per receive, at creation.
inline constexpr uint32_t ZEL_HTTP_RECV_BUF_SIZE = 51200;

namespace zel {

// Keeps a connection's socket from being closed under an operation that has
// already begun on another thread. Every send, receive or connect "enters"
// while the connection is open and "leaves" when it is done; closing marks the
// connection closed, wakes waiters and shuts the socket down at once, but the
// descriptor itself is closed by whoever leaves last. So a descriptor is never
// used after close, never closed twice, and its number cannot be reused by the
// system while an operation still holds it.
struct SocketGuard {
  std::mutex mutex;
  uint32_t users = 0;  // operations inside, holding the descriptor
  int closing_fd = -1; // shut down, closed when the last user leaves
};

// Enters an operation on the socket when `status` equals `open_status`:
// returns the descriptor, to be handed back with guard_leave, or -1 when the
// connection is not in that state (nothing entered).
int guard_enter(SocketGuard &guard, const int32_t &status, const int &socket, int32_t open_status) noexcept;
// Leaves an operation; the last one out closes a socket that was closed
// meanwhile.
void guard_leave(SocketGuard &guard) noexcept;
// Closes the connection once: when `status` is not 0, sets it to 0, sends
// MSG_STOP on `ipc` (when not null), shuts the socket down in both directions
// and closes it now, or when the last operation inside leaves; `socket`
// becomes -1. Returns false when the connection was already closed.
bool guard_close(SocketGuard &guard, int32_t &status, int &socket, zel_ipc *ipc) noexcept;
// Reads a status that other threads may change (written under the guard).
int32_t load_status(const int32_t &status) noexcept;
// Sets a status under the guard, unless the connection was closed meanwhile
// (status 0). Returns whether it was set.
bool guard_set_status(SocketGuard &guard, int32_t &status, int32_t value) noexcept;

// Outcome of one wait on a socket and a wake-up channel.
enum class SocketWait { ready, woken, timed_out, failed };

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT), or the wake-up
// channel is readable, or `timeout_ms` passes. `zero_waits_forever` selects
// what a time-out of 0 means: no limit (receives) or poll once (sends,
// connect). When the channel woke the wait, one message is read from it.
// Logs "error: select" when the wait itself fails.
SocketWait wait_socket(int fd, short events, zel_ipc *ipc, uint32_t timeout_ms,
                       bool zero_waits_forever) noexcept;

// Sends every byte. A full socket buffer waits for room again, within
// `timeout_ms` (0: until room, the peer fails or the channel wakes it).
// Returns 0, 1 (woken), 5 (send failed or took nothing), 6 (time-out).
uint32_t send_all(int fd, zel_ipc *ipc, std::span<const uint8_t> bytes, uint32_t timeout_ms) noexcept;

// Reads what is waiting into `buf` until the peer closes, a read fails, no
// more bytes wait or the buffer is full; nothing when the socket reports a
// pending error. `*ended_on_eagain` tells whether the loop stopped because no
// more bytes were waiting. Returns the count read.
uint32_t read_waiting(int fd, std::span<uint8_t> buf, bool *ended_on_eagain) noexcept;

// True when the bytes form one whole RTSP message: the start looks like an
// RTSP line and the bytes after the header block match its Content-Length.
bool is_whole_rtsp_message(std::span<const uint8_t> bytes) noexcept;

// The zero-filled buffer of one receive, freed when the receive ends; `data`
// is null when out of memory. One byte more than `size` keeps the bytes read
// zero-terminated.
struct RecvBuffer {
  explicit RecvBuffer(uint32_t buffer_size) noexcept;
  ~RecvBuffer();
  RecvBuffer(const RecvBuffer &) = delete;
  RecvBuffer &operator=(const RecvBuffer &) = delete;
  uint8_t *data;
  uint32_t size;
};

} // namespace zel
