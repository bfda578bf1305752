// The remote-control (DACP) server: a small HTTP server on a system-chosen
// port and one thread of its own that turns the speaker's commands into
// calls of its listener and answers its questions (getproperty,
// playstatusupdate, getspeakers) in DMAP from what a state reader tells of
// the player. A command is answered with an empty 200 response.
#pragma once

#include <cstdint>

#include "client/dacp_command.h"
#include "runtime/ref.h"
#include "zelcast/export.h"

namespace zel {
struct HttpLoopServer;
struct DacpAnswers;
struct DacpPlayerState;
} // namespace zel

// Time a whole request may take from the moment the server waits for it (so
// also how long a connection may stay silent), and the send time-out of a
// response.
inline constexpr uint32_t DACP_IO_TIMEOUT_MS = 5000;

// Connections served at once. A speaker opens one per request, or keeps one
// open for several; four leave room for a reconnect while older ones still
// wait out their deadline, and bound what a flood of connections can take:
// 4 descriptors beyond the listening socket and the wake-up descriptor. At
// the cap, the connection that has waited longest for its next request is
// closed for the new one.
inline constexpr uint32_t DACP_MAX_CONNECTIONS = 4;
// Remote-control requests are a request line and a few headers with no or a
// tiny body (a speaker's are about 200 bytes): a request past these bounds
// ends its connection.
inline constexpr uint32_t DACP_MAX_HEADER_BYTES = 8u * 1024u;
inline constexpr uint32_t DACP_MAX_BODY_BYTES = 4u * 1024u;

ZEL_EXTERN_C_BEGIN

struct dacp_server;

// Called on the server's thread for each event of a command
// (client/dacp_command.h) with the event's code (ZELCAST_EVENT_*), its text
// (or null) and the peer's dotted address; both texts are valid during the
// call only. It must return quickly: the server answers nothing meanwhile.
typedef void (*dacp_listener)(dacp_server *server, uint32_t event, const char *text, const char *peer_ip,
                              void *data);

struct dacp_server {
  zel::HttpLoopServer *loop; // owned
  zel::DacpAnswers *answers; // owned: the last snapshot of the player
  dacp_listener listener;
  void *listener_data;
  // Only a request carrying this Active-Remote value is acted on; 0 (never a
  // session's value) accepts nothing.
  uint32_t active_remote;
};

// New stopped server; null without memory.
ZEL_EXPORT dacp_server *dacp_server_new(void) ZEL_NOEXCEPT;
// Stops the server if it runs and frees it. Null is ignored. Not from the
// listener or the state reader.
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
// Stops accepting and closes every connection, joining the server's thread
// (after a request it is answering): 0, or 15 when not running. Not from the
// listener or the state reader.
ZEL_EXPORT uint32_t dacp_server_stop(dacp_server *server) ZEL_NOEXCEPT;
ZEL_EXPORT uint16_t dacp_server_get_port(dacp_server *server) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END

namespace zel {

// True on the thread of `server` (inside its listener or state reader):
// the client uses it to refuse calls that would stop that server from
// inside.
bool dacp_on_handler_thread(const dacp_server *server) noexcept;

// Fills `state` with the player as it is now (play state, volume, track,
// times, the speaker's name) and returns true, or returns false at once when
// the player cannot be read without waiting: the last snapshot answers then.
// Called on the server's thread for each question of the speaker; it must
// never wait for long (the speaker gives up on an answer after half a
// second).
using dacp_state_reader = bool (*)(dacp_server *server, DacpPlayerState &state, void *data);
void dacp_server_set_state_reader(dacp_server *server, dacp_state_reader reader, void *data) noexcept;

} // namespace zel
