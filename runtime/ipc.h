// The wake-up channel that ends any blocking wait of the library's threads,
// the selector through which every thread waits on its descriptors, and small
// socket utilities shared by the transport and messaging code.
//
// Stop pattern: a component owns one channel; its thread waits on its working
// sockets together with zel_ipc_get_socket_no(channel). To stop the thread the
// owner clears its running state, sends MSG_STOP and joins the thread. The
// thread reads one message per wake-up with zel_ipc_recv into a zeroed record:
// MSG_STOP ends its loop, anything else sends it back to waiting.
#pragma once

#include <poll.h>

#include <cstdint>
#include <memory>

#include "runtime/ref.h"
#include "zelcast/export.h"

// Results of the channel calls (zel_ipc_send, zel_ipc_recv).
inline constexpr uint32_t ZEL_IPC_OK = 0;
inline constexpr uint32_t ZEL_IPC_ERR_BAD_MSG = 7; // unknown type or empty text: nothing sent
inline constexpr uint32_t ZEL_IPC_ERR_RECV = 9;    // nothing could be read
// Results of zel_selector_run_once.
inline constexpr uint32_t ZEL_SELECT_READY = 0;
inline constexpr uint32_t ZEL_SELECT_FAILED = 1;  // the wait failed, a closed descriptor, or too many
inline constexpr uint32_t ZEL_SELECT_TIMEOUT = 2;
// Results of the socket utilities (zel_socket_*) that report one.
inline constexpr uint32_t ZEL_SOCKET_OK = 0;
inline constexpr uint32_t ZEL_SOCKET_ERR_ADDRESS = 1; // zel_socket_get_ip: the address cannot be read
inline constexpr uint32_t ZEL_SOCKET_ERR_FLAGS = 6;   // zel_socket_set_(non)block: the flags cannot be read

ZEL_EXTERN_C_BEGIN

enum { MSG_STOP = 0, MSG_RESELECT = 1, MSG_TEXT = 2 };

// The channel: a non-blocking UDP socket bound to 127.0.0.1 and connected to
// its own address, so the kernel delivers only datagrams that the channel sent
// itself; any other local sender is dropped.
struct zel_ipc {
  int32_t socket; // 0 after release
  uint16_t port;  // bound port, host byte order
};

// A message. Callers keep it on their stack and zero it before use.
struct zel_ipc_msg {
  uint32_t type;   // MSG_STOP, MSG_RESELECT or MSG_TEXT
  char text[1024]; // MSG_TEXT on sending: zero-terminated text (at most 1,023
                   // bytes are sent); on receiving: the datagram, zero-filled
                   // beyond it and always zero-terminated
};

// New channel, or null when no socket can be made or bound (a failed bind
// prints the system's error text on standard error). Every channel has a port
// of its own. Not reference-counted: exactly one owner releases it, after the
// thread that waits on it has been joined.
ZEL_EXPORT zel_ipc *zel_ipc_new(void) ZEL_NOEXCEPT;
// Shuts down and closes the socket and frees the channel. Null does nothing.
ZEL_EXPORT void zel_ipc_release(zel_ipc *channel) ZEL_NOEXCEPT;
// The channel's socket, to add to a selector's read set.
ZEL_EXPORT int32_t zel_ipc_get_socket_no(zel_ipc *channel) ZEL_NOEXCEPT;
// Sends one message to the channel itself: "MSG_STOP" for type 0,
// "MSG_RESELECT" for type 1, the record's text for type 2. Returns
// ZEL_IPC_ERR_BAD_MSG for any other type or an empty text, else ZEL_IPC_OK (a
// failed send is not reported).
// Any thread may send while the owner's thread waits.
ZEL_EXPORT uint32_t zel_ipc_send(zel_ipc *channel, const zel_ipc_msg *msg) ZEL_NOEXCEPT;
// Sends "MSG_STOP". Returns 0.
ZEL_EXPORT uint32_t zel_ipc_send_stop_msg(zel_ipc *channel) ZEL_NOEXCEPT;
// Reads one queued message into the record: zeroes `text`, reads the
// datagram, sets `type` to MSG_STOP or MSG_RESELECT when the text begins with
// "MSG_STOP" or "MSG_RESELECT" and leaves it as the caller set it otherwise.
// Returns ZEL_IPC_OK, or ZEL_IPC_ERR_RECV when nothing could be read (the error text is printed on
// standard error) or the datagram was empty. Never blocks.
ZEL_EXPORT uint32_t zel_ipc_recv(zel_ipc *channel, zel_ipc_msg *msg) ZEL_NOEXCEPT;

// How many distinct descriptors one selector watches at once.
#define ZEL_SELECTOR_CAPACITY 16

// The selector waits with poll(), so it works for descriptors of any value
// (select's sets cannot hold descriptors of 1,024 and above). Each entry of
// `fds` is one descriptor with the directions it is watched for; after a wait,
// `revents` holds its readiness.
struct zel_selector {
  uint32_t ref_count;
  int32_t max_fd;    // highest descriptor added plus one; 0 after reset
  uint32_t nfds;     // entries in use
  uint32_t overflow; // a descriptor did not fit: the next wait fails
  uint32_t waited;   // the last wait has filled in readiness
  struct pollfd fds[ZEL_SELECTOR_CAPACITY];
};

// New empty selector with one reference, or null.
ZEL_EXPORT zel_selector *zel_selector_new(void) ZEL_NOEXCEPT;
ZEL_EXPORT zel_selector *zel_selector_clone(zel_selector *selector) ZEL_NOEXCEPT;
// Drops a reference; the last frees the selector. Null does nothing.
ZEL_EXPORT void zel_selector_release(zel_selector *selector) ZEL_NOEXCEPT;
// Forgets every descriptor; do this before building each wait.
ZEL_EXPORT void zel_selector_reset(zel_selector *selector) ZEL_NOEXCEPT;
// Watch a descriptor (any non-negative value) for reading / writing.
ZEL_EXPORT void zel_selector_set_read(zel_selector *selector, int32_t fd) ZEL_NOEXCEPT;
ZEL_EXPORT void zel_selector_set_write(zel_selector *selector, int32_t fd) ZEL_NOEXCEPT;
// Waits until a watched descriptor is ready or `timeout` milliseconds pass
// (0 waits without limit). Returns ZEL_SELECT_READY when something is ready,
// ZEL_SELECT_FAILED when the wait failed (also for a closed descriptor or more
// than ZEL_SELECTOR_CAPACITY descriptors), ZEL_SELECT_TIMEOUT when the time ran
// out. A signal does not end the wait early.
ZEL_EXPORT uint32_t zel_selector_run_once(zel_selector *selector, uint32_t timeout) ZEL_NOEXCEPT;
// Before a wait: 1 when the descriptor is watched for that direction. After a
// wait: 1 when it is ready for it (readable also covers end of stream, hang-up
// and a pending error, as with select). The selector belongs to one thread.
ZEL_EXPORT uint32_t zel_selector_is_readable(zel_selector *selector, int32_t fd) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t zel_selector_is_writeable(zel_selector *selector, int32_t fd) ZEL_NOEXCEPT;

// Ignores SIGPIPE for the process on its first call (so writing to a closed
// connection fails instead of ending the process). Returns 0. The library does
// not call it; the application may.
ZEL_EXPORT uint32_t zel_socket_init(void) ZEL_NOEXCEPT;
// Add / remove O_NONBLOCK. ZEL_SOCKET_OK, or ZEL_SOCKET_ERR_FLAGS when the flags
// cannot be read.
ZEL_EXPORT uint32_t zel_socket_set_nonblock(int32_t socket) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t zel_socket_set_block(int32_t socket) ZEL_NOEXCEPT;
// Copies the dotted text of the socket's local IPv4 address into `dest`
// (at most `length` bytes, always zero-terminated when length > 0). 1 when the
// address cannot be read (`dest` untouched), else 0.
ZEL_EXPORT uint32_t zel_socket_get_ip(int32_t socket, char *dest, uint32_t length) ZEL_NOEXCEPT;
// The socket's local port in host byte order, 0 when it cannot be read.
ZEL_EXPORT uint16_t zel_socket_get_port(int32_t socket) ZEL_NOEXCEPT;
// 1 when the socket has a pending error (reading clears it) or the query
// fails, else 0.
ZEL_EXPORT uint32_t zel_socket_has_error(int32_t socket) ZEL_NOEXCEPT;
// Queries the socket's local address; yields 0 whatever it finds.
ZEL_EXPORT uint32_t zel_socket_get_ipv4_bytes(int32_t socket) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END

ZEL_REF_OPS(zel_selector, zel_selector_clone, zel_selector_release);

namespace zel {

// Drops every message waiting in the channel without reporting anything:
// a stop sent after a thread had already ended on its own would otherwise
// end the next thread started on the same channel at once.
void ipc_drain(zel_ipc *channel) noexcept;

struct IpcDeleter {
  void operator()(zel_ipc *c) const noexcept { zel_ipc_release(c); }
};
// Owning handle of a wake-up channel.
using IpcPtr = std::unique_ptr<zel_ipc, IpcDeleter>;

enum class WaitResult { ready, timeout, failed };
// Waits up to `timeout_us` microseconds for `fd` to become readable, with
// microsecond resolution. Used by the timer.
WaitResult wait_readable_us(int fd, uint64_t timeout_us) noexcept;

} // namespace zel
