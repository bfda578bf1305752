// The remote-control (DACP) server: a small HTTP server on a system-chosen
// port that answers each request of the speaker with an empty 200 response
// and turns the recognised commands into calls of its listener.
#pragma once

#include <cstdint>

#include "client/dacp_command.h"
#include "runtime/ref.h"
#include "zelcast/export.h"

struct zel_http_server;

// Time a whole request may take from the moment the server waits for it (so
// also how long a connection may stay silent), and the send time-out of a
// response.
inline constexpr uint32_t DACP_IO_TIMEOUT_MS = 5000;

// Connections served at once. A speaker keeps one open for its commands and
// sometimes a second while it replaces the first; four leave room for a
// reconnect while older ones still wait out their deadline, and bound what a
// flood of connections can take: 4 threads and 8 descriptors beyond the
// accept thread and the listening socket. Connections past the cap are
// closed at once.
inline constexpr uint32_t DACP_MAX_CONNECTIONS = 4;
// Remote-control requests are a request line and a few headers with no or a
// tiny body (a speaker's are about 200 bytes): a request past these bounds
// ends its connection.
inline constexpr uint32_t DACP_MAX_HEADER_BYTES = 8u * 1024u;
inline constexpr uint32_t DACP_MAX_BODY_BYTES = 4u * 1024u;

ZEL_EXTERN_C_BEGIN

struct dacp_server;

// Called for each event of a command (client/dacp_command.h) with the
// event's code (ZELCAST_EVENT_*), its text (or null) and the peer's dotted
// address; both texts are valid during the call only.
typedef void (*dacp_listener)(dacp_server *server, uint32_t event, const char *text, const char *peer_ip,
                              void *data);

struct dacp_server {
  zel_http_server *http; // owned
  dacp_listener listener;
  void *listener_data;
  // Only a request carrying this Active-Remote value is acted on; 0 (never a
  // session's value) accepts nothing.
  uint32_t active_remote;
};

// New stopped server; null without memory or an HTTP server.
ZEL_EXPORT dacp_server *dacp_server_new(void) ZEL_NOEXCEPT;
// Stops the server if it runs and frees it. Null is ignored. Not from a
// handler thread.
ZEL_EXPORT void dacp_server_release(dacp_server *server) ZEL_NOEXCEPT;
ZEL_EXPORT void dacp_server_set_listener(dacp_server *server, dacp_listener listener,
                                         void *data) ZEL_NOEXCEPT;
// The Active-Remote value of the current RTSP session; set before start.
ZEL_EXPORT void dacp_server_set_active_remote(dacp_server *server, uint32_t active_remote) ZEL_NOEXCEPT;
// Listens on every local address at a port the system chooses and serves any
// peer (within the connection cap and request bounds above): 0, 6 (could
// not start) or 14 (already running).
ZEL_EXPORT uint32_t dacp_server_start(dacp_server *server) ZEL_NOEXCEPT;
// As dacp_server_start, but listens only on `local_ip` (the local address
// that faces the speaker, e.g. the RTSP connection's own address; null or
// empty: every local address) and serves only connections from `speaker_ip`
// (dotted IPv4); a connection from any other address is closed at once,
// before a byte is read. 6 also when an address is not dotted IPv4.
ZEL_EXPORT uint32_t dacp_server_start_for_speaker(dacp_server *server, const char *speaker_ip,
                                                  const char *local_ip) ZEL_NOEXCEPT;
// Stops accepting and closes every connection, joining their threads: 0, or
// 15 when not running. Not from a handler thread.
ZEL_EXPORT uint32_t dacp_server_stop(dacp_server *server) ZEL_NOEXCEPT;
ZEL_EXPORT uint16_t dacp_server_get_port(dacp_server *server) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END

namespace zel {

// True while the calling thread is running a handler of `server`: the
// client uses it to refuse calls that would stop that server from inside.
bool dacp_on_handler_thread(const dacp_server *server) noexcept;

} // namespace zel
