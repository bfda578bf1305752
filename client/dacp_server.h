// The remote-control (DACP) server: a small HTTP server on a system-chosen
// port that answers each request of the speaker with an empty 200 response
// and turns the recognised commands into calls of its listener.
#pragma once

#include <cstdint>

#include "runtime/ref.h"
#include "zelcast/export.h"

struct zel_http_server;

// Command codes handed to the listener.
inline constexpr int32_t DACP_CMD_PREVITEM = 1;
inline constexpr int32_t DACP_CMD_NEXTITEM = 2;
inline constexpr int32_t DACP_CMD_PAUSE = 3;
inline constexpr int32_t DACP_CMD_PLAYPAUSE = 4;
inline constexpr int32_t DACP_CMD_VOLUME = 5;

// Time a connection may stay silent, and the send time-out of a response.
inline constexpr uint32_t DACP_IO_TIMEOUT_MS = 5000;

ZEL_EXTERN_C_BEGIN

struct dacp_server;

// Called on the connection's "http_conn" thread with the command code, its
// value (the volume text for DACP_CMD_VOLUME, else null) and the peer's
// dotted address; both texts are valid during the call only.
typedef void (*dacp_listener)(dacp_server *server, int32_t command, const char *text, const char *peer_ip,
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
// Listens on a port the system chooses: 0, 6 (could not start) or 14
// (already running).
ZEL_EXPORT uint32_t dacp_server_start(dacp_server *server) ZEL_NOEXCEPT;
// Stops accepting and closes every connection, joining their threads: 0, or
// 15 when not running. Not from a handler thread.
ZEL_EXPORT uint32_t dacp_server_stop(dacp_server *server) ZEL_NOEXCEPT;
ZEL_EXPORT uint16_t dacp_server_get_port(dacp_server *server) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END

namespace zel {

// The command a request URI names (DACP_CMD_*), or 0. For a volume command
// `value` receives the volume text (at most 127 characters).
int32_t dacp_parse_command(const char *uri, char (&value)[128]) noexcept;

// True while the calling thread is running a handler of `server`: the
// client uses it to refuse calls that would stop that server from inside.
bool dacp_on_handler_thread(const dacp_server *server) noexcept;

} // namespace zel
