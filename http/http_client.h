// The outgoing TCP connection that carries the RTSP session to the speaker:
// connect with a time-out, send messages or raw content, receive a message,
// more body bytes or raw bytes, each with a time-out. Every wait also watches
// the client's own wake-up channel, so another thread can end it at once by
// disconnecting. The client has no thread: every operation runs on the
// caller's thread.
#pragma once

#include <cstdint>

#include "http/http_msg.h"
#include "http/http_stream.h"
#include "runtime/ref.h"
#include "zelcast/export.h"

struct zel_ipc;

// Values of zel_http_client::status.
inline constexpr int32_t ZEL_HTTP_CLIENT_DISCONNECTED = 0;
inline constexpr int32_t ZEL_HTTP_CLIENT_CONNECTING = 1;
inline constexpr int32_t ZEL_HTTP_CLIENT_CONNECTED = 2;

ZEL_EXTERN_C_BEGIN

struct zel_http_client {
  uint32_t ref_count;
  // Status (ZEL_HTTP_CLIENT_*), socket, wake-up channel (owned, lives as
  // long as the client), receive buffer size and the bytes received beyond
  // the last message.
  zel::HttpStream stream{ZEL_HTTP_CLIENT_CONNECTED, true};
  char self_ip[ZEL_HTTP_IP_WIDTH + 1];
  uint16_t self_port;
  char server_ip[ZEL_HTTP_IP_WIDTH + 1];
  uint16_t server_port;
  // The system's error number of the last connect attempt that failed (0
  // after one that succeeded or timed out), for the caller's error text.
  int last_os_error;
};

// Called by zel_http_client_recv for each buffer of received bytes; the bytes
// are valid only during the call. The result is ignored.
typedef int32_t (*zel_http_client_recv_callback)(zel_http_client *client, const uint8_t *bytes,
                                                 uint32_t count, void *user_data);

// A disconnected client (status 0, receive buffer 51,200 bytes) with a new
// wake-up channel; null when memory or the channel cannot be had.
ZEL_EXPORT zel_http_client *zel_http_client_new(void) ZEL_NOEXCEPT;
// Adds a reference and returns client.
ZEL_EXPORT zel_http_client *zel_http_client_clone(zel_http_client *client) ZEL_NOEXCEPT;
// Drops a reference. The last one disconnects (when connected), releases the
// wake-up channel and frees the client; it must come after every operation
// on other threads has returned (disconnect first to end a wait). Null is
// ignored.
ZEL_EXPORT void zel_http_client_release(zel_http_client *client) ZEL_NOEXCEPT;

// Connects to the dotted IPv4 address `ip` and `port`, waiting at most
// `timeout_ms` (0 polls once). Wake-up messages left from an earlier
// connection are discarded first. Results: 0 connected (self ip and port
// stored); 3 refused, failed, or ended by a disconnect from another thread;
// 4 already connecting or connected; 6 time-out; 7 no socket could be made or
// made non-blocking. On every failure the socket is closed and the status 0.
ZEL_EXPORT uint32_t zel_http_client_connect(zel_http_client *client, const char *ip, uint16_t port,
                                            uint32_t timeout_ms) ZEL_NOEXCEPT;
// Sends MSG_STOP on the wake-up channel (ending a wait on another thread),
// shuts the socket down and closes it (at once, or when an operation that is
// inside on another thread returns), status 0. Returns 0, or 5 when already
// disconnected. Any thread may call it.
ZEL_EXPORT uint32_t zel_http_client_disconnect(zel_http_client *client) ZEL_NOEXCEPT;
// 0 disconnected, 1 connecting, 2 connected.
ZEL_EXPORT int32_t zel_http_client_get_status(const zel_http_client *client) ZEL_NOEXCEPT;
// Local address of the connected socket (borrowed text) and its port; valid
// after a successful connect.
ZEL_EXPORT const char *zel_http_client_get_self_ip(const zel_http_client *client) ZEL_NOEXCEPT;
ZEL_EXPORT uint16_t zel_http_client_get_self_port(const zel_http_client *client) ZEL_NOEXCEPT;
// The address and port given to the last connect that got under way.
ZEL_EXPORT const char *zel_http_client_get_server_ip(const zel_http_client *client) ZEL_NOEXCEPT;
ZEL_EXPORT uint16_t zel_http_client_get_server_port(const zel_http_client *client) ZEL_NOEXCEPT;
// The errno of the last connect attempt that failed (refused, unreachable),
// 0 after one that succeeded or timed out.
ZEL_EXPORT int zel_http_client_get_last_os_error(const zel_http_client *client) ZEL_NOEXCEPT;

// Send and receive (declared by ZEL_HTTP_STREAM_DECLARE, described in
// http/http_stream.h): zel_http_client_send_msg, zel_http_client_send_content,
// zel_http_client_recv_msg, zel_http_client_recv_content,
// zel_http_client_recv, zel_http_client_set_recv_buf_size and
// zel_http_client_get_recv_buf_size. All run on the caller's thread; another
// thread may disconnect to end a wait (the operation then returns 1, or 5 if
// it had not begun).
//
// zel_http_client_recv_msg receives one whole reply (its header block and
// the body its Content-Length declares, however many segments they come in)
// into `msg`, whose protocol identifier must be the one expected ("RTSP");
// the message's ip and port become the server's. `timeout_ms` bounds the
// whole reply (0: no limit). Bytes that follow the reply are kept for the
// next receive, so each call gives one message. Results:
//   0  loaded (content size equals the content length);
//   1  the wait failed or was ended through the wake-up channel (a
//      disconnect from another thread);
//   5  not connected (never connected, or disconnected by this side);
//   6  nothing whole yet: no byte, or only part of a reply, arrived within
//      the time-out (a part is kept and completed by the next receive); a
//      receive with a time-out of a few ms is the "nothing yet" of a poll
//      (0 waits without limit);
//   8  the peer closed or reset the connection before a whole reply came:
//      the speaker is gone, and every later receive gives 8 as well (the
//      status stays 2 until disconnect);
//   9  the bytes cannot be a reply: bad start line or header block, more
//      than ZEL_HTTP_MAX_HEADER_ITEMS items, a header block over 64 KiB or a
//      declared body over ZEL_HTTP_MAX_CONTENT_LENGTH (what was buffered is
//      dropped);
//  10  no memory for the bytes.
// It logs "recv: EAGAIN\n" when a read ends with the bytes so far not being
// one whole RTSP message. zel_http_client_recv_content appends bytes kept
// from an earlier receive first, else what one read gets (at most the
// receive buffer size); zel_http_client_recv hands every kept and waiting
// byte to the callback (0 also when the peer closed and nothing came).
ZEL_HTTP_STREAM_DECLARE(zel_http_client);

ZEL_EXTERN_C_END

ZEL_REF_OPS(zel_http_client, zel_http_client_clone, zel_http_client_release);
