// The RTSP control session with one speaker: the sender's identity towards it,
// the session URL and the CSeq counter, and one operation per request. Every
// request operation only sends (its bytes come from rtsp/rtsp_request.h); the
// session owner reads each reply with rtsp_client_recv_reply and judges it
// with rtsp/rtsp_reply.h.
#pragma once

#include <cstdint>

#include "zelcast/export.h"

struct zel_http_client;
struct zel_http_msg;
struct zel_http_content;
namespace zel {
class RtspAuth;
}

// Widths of the text fields, terminating zero not counted.
inline constexpr uint32_t RTSP_CLIENT_USER_AGENT_WIDTH = 64;
inline constexpr uint32_t RTSP_CLIENT_DACP_ID_WIDTH = 16;
inline constexpr uint32_t RTSP_CLIENT_URL_WIDTH = 127;

// Session states kept in rtsp_client::state. RTSP_STATE_SETUP is set by a
// SETUP whose send succeeded; the owner sets RTSP_STATE_READY once the SETUP
// reply has given the speaker's ports and RTSP_STATE_RECORDING once the RECORD
// reply has come.
inline constexpr int32_t RTSP_STATE_IDLE = 0;
inline constexpr int32_t RTSP_STATE_SETUP = 1;
inline constexpr int32_t RTSP_STATE_READY = 2;
inline constexpr int32_t RTSP_STATE_RECORDING = 4;

// Time-out of every request send, in milliseconds.
inline constexpr uint32_t RTSP_CLIENT_SEND_TIMEOUT_MS = 2000;
// About how long a speaker may leave the connection unanswered (keep-alive
// probes, or data sent) before the connection counts as failed.
inline constexpr uint32_t RTSP_CLIENT_DEAD_PEER_MS = 14000;

// Results of rtsp_client_watch.
inline constexpr int32_t RTSP_WATCH_OPEN = 0;
inline constexpr int32_t RTSP_WATCH_CLOSED = 1;      // the speaker closed it
inline constexpr int32_t RTSP_WATCH_RESET = 2;       // reset by the speaker
inline constexpr int32_t RTSP_WATCH_UNREACHABLE = 3; // unanswered, timed out or unreachable
inline constexpr int32_t RTSP_WATCH_DOWN = 4;        // not connected (closed on our side)

ZEL_EXTERN_C_BEGIN

struct rtsp_client {
  uint32_t ref_count;
  int32_t state;               // RTSP_STATE_*; read and written atomically
  zel_http_client *connection; // owned, always present in a live client
  char user_agent[RTSP_CLIENT_USER_AGENT_WIDTH + 1];
  uint32_t cseq; // number of the next request; 1 at creation
  char dacp_id[RTSP_CLIENT_DACP_ID_WIDTH + 1];
  char url[RTSP_CLIENT_URL_WIDTH + 1]; // "rtsp://<self ip>/<session id>", empty before a connect
  uint32_t session_id;                 // millisecond clock read at the last successful connect
  uint32_t active_remote;              // random, nonzero; lives as long as the object
  zel::RtspAuth *auth;                 // owned; when set, every request carries Authorization
};

// ---- Object -------------------------------------------------------------------
// One thread (the owner) issues the requests and reads their replies, one at a
// time. Another thread may call rtsp_client_disconnect at any time to end a
// wait of the owner; the last release comes after every operation has
// returned. Every function accepts a null client: it then does nothing, getters
// return 0 or null and operations with a result return 5.

// A new client: state 0, CSeq 1, the default user agent, the DACP id
// "ABCDEFABCDEF1234", an Active-Remote value drawn from the system's random
// generator (nonzero), a new disconnected connection, an empty URL. Null when
// memory, the random value or the connection cannot be had (nothing is kept).
ZEL_EXPORT rtsp_client *rtsp_client_new(void) ZEL_NOEXCEPT;
// Adds a reference and returns client.
ZEL_EXPORT rtsp_client *rtsp_client_clone(rtsp_client *client) ZEL_NOEXCEPT;
// Drops a reference; the last one releases the connection (closing an open
// socket) and frees the client.
ZEL_EXPORT void rtsp_client_release(rtsp_client *client) ZEL_NOEXCEPT;

// Copies up to 64 characters into the User-Agent value; null is ignored.
ZEL_EXPORT void rtsp_client_set_user_agent(rtsp_client *client, const char *user_agent) ZEL_NOEXCEPT;
// Copies up to 16 characters into the DACP id (the owner's id, which lives
// longer than one session); null is ignored.
ZEL_EXPORT void rtsp_client_set_dacp_id(rtsp_client *client, const char *dacp_id) ZEL_NOEXCEPT;

// Connects to the speaker's dotted IPv4 address and RTSP port, waiting at most
// timeout_ms. The connection probes an idle speaker with TCP keep-alives and
// gives up on one that leaves data unacknowledged, each within
// RTSP_CLIENT_DEAD_PEER_MS, so rtsp_client_watch can tell a speaker that went
// silent. Result of zel_http_client_connect: 0 connected, 3 connection not
// made, 4 already connecting or connected, 6 time-out, 7 no socket. On 0 the
// session id becomes the millisecond clock and the URL is built from the
// connection's local address and the session id; on failure both keep their
// previous values.
ZEL_EXPORT uint32_t rtsp_client_connect(rtsp_client *client, const char *ip, uint16_t port,
                                        uint32_t timeout_ms) ZEL_NOEXCEPT;
// Sets the state to 0 and closes the connection: 0, or 5 when it was not
// connected. May be called from another thread to end a wait of the owner,
// which then returns 1.
ZEL_EXPORT uint32_t rtsp_client_disconnect(rtsp_client *client) ZEL_NOEXCEPT;
// The connection's status: 0 disconnected, 1 connecting, 2 connected.
ZEL_EXPORT int32_t rtsp_client_get_status(const rtsp_client *client) ZEL_NOEXCEPT;
ZEL_EXPORT int32_t rtsp_client_get_state(const rtsp_client *client) ZEL_NOEXCEPT;
ZEL_EXPORT void rtsp_client_set_state(rtsp_client *client, int32_t state) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t rtsp_client_get_session_id(const rtsp_client *client) ZEL_NOEXCEPT;
// The Active-Remote value sent with every request; the owner hands it to the
// remote-control server, which accepts only commands that carry it.
ZEL_EXPORT uint32_t rtsp_client_get_active_remote(const rtsp_client *client) ZEL_NOEXCEPT;
// Borrowed texts, valid while the client lives: the 16-character DACP id (the
// value of Client-Instance and DACP-ID), the session URL, and the
// connection's local and remote addresses (valid after a successful connect).
ZEL_EXPORT const char *rtsp_client_get_dacp_id(const rtsp_client *client) ZEL_NOEXCEPT;
ZEL_EXPORT const char *rtsp_client_get_url(const rtsp_client *client) ZEL_NOEXCEPT;
ZEL_EXPORT const char *rtsp_client_get_self_ip(const rtsp_client *client) ZEL_NOEXCEPT;
ZEL_EXPORT const char *rtsp_client_get_peer_ip(const rtsp_client *client) ZEL_NOEXCEPT;
// The system's error number of the last connect that failed (0: none, or a time-out).
ZEL_EXPORT int rtsp_client_get_last_os_error(const rtsp_client *client) ZEL_NOEXCEPT;

// ---- Requests -------------------------------------------------------------------
// Each builds one RTSP/1.0 request, takes the present CSeq value for it (the
// counter goes up whatever happens to the send), sends it with a 2,000 ms
// time-out and returns without waiting for the reply. Results:
//   0  sent
//   1  the wait failed or was ended by rtsp_client_disconnect; also a null
//      body argument with a nonzero length (nothing sent, CSeq unchanged)
//   5  not connected (returned at once), or not every byte could be sent
//   6  time-out
//   10 no memory for the request (nothing sent, CSeq unchanged)
// Every request but OPTIONS (URI "*") goes to the session URL.

ZEL_EXPORT uint32_t rtsp_client_send_options(rtsp_client *client) ZEL_NOEXCEPT;
// Sends the session description `sdp` (zero-terminated, sent without the zero;
// null counts as empty) with Content-Type "application/sdp".
ZEL_EXPORT uint32_t rtsp_client_send_announce(rtsp_client *client, const char *sdp) ZEL_NOEXCEPT;
// Offers our control and timing ports; on result 0 the state becomes 1.
ZEL_EXPORT uint32_t rtsp_client_send_setup(rtsp_client *client, uint16_t control_port,
                                           uint16_t timing_port) ZEL_NOEXCEPT;
// Starts the stream at the given sequence number and RTP time. The Range is
// "npt=<start>-" when range_end is -1, else "npt=<start>-<end>".
ZEL_EXPORT uint32_t rtsp_client_send_record(rtsp_client *client, int32_t range_start, int32_t range_end,
                                            uint16_t sequence_number, uint32_t rtp_time) ZEL_NOEXCEPT;
// Asks the speaker to drop what it buffered from this sequence number and RTP time on.
ZEL_EXPORT uint32_t rtsp_client_send_flush(rtsp_client *client, uint16_t sequence_number,
                                           uint32_t rtp_time) ZEL_NOEXCEPT;
// Ends the session; on result 0 the state becomes 0.
ZEL_EXPORT uint32_t rtsp_client_send_teardown(rtsp_client *client) ZEL_NOEXCEPT;

// SET_PARAMETER "volume: %f\r\n" with the value as given (not scaled or limited).
ZEL_EXPORT uint32_t rtsp_client_send_volume(rtsp_client *client, float volume) ZEL_NOEXCEPT;
// SET_PARAMETER "progress: a/b/c" (no line end), the three values in this order.
ZEL_EXPORT uint32_t rtsp_client_send_progress(rtsp_client *client, int32_t a, int32_t b,
                                              int32_t c) ZEL_NOEXCEPT;
// SET_PARAMETER with `size` bytes of JPEG cover art (copied; null only with
// size 0) for the track at the given RTP time.
ZEL_EXPORT uint32_t rtsp_client_send_image(rtsp_client *client, const uint8_t *image, uint32_t size,
                                           int32_t rtp_time) ZEL_NOEXCEPT;
// SET_PARAMETER with DMAP-tagged track metadata, given as zero-terminated text
// and sent without the zero (null counts as empty).
ZEL_EXPORT uint32_t rtsp_client_send_dmap(rtsp_client *client, const char *dmap,
                                          int32_t rtp_time) ZEL_NOEXCEPT;

// SET_PARAMETER with `size` bytes of a body of the given Content-Type
// ("image/jpeg", "image/png", "application/x-dmap-tagged") for the audio at
// the given RTP time; the bytes may hold zeros. A null body only with size 0.
ZEL_EXPORT uint32_t rtsp_client_send_timed_data(rtsp_client *client, const char *content_type,
                                                const uint8_t *data, uint32_t size,
                                                uint32_t rtp_time) ZEL_NOEXCEPT;

// ---- Authorization --------------------------------------------------------------

// Answers the challenge of a 401 reply (its WWW-Authenticate value, Digest or
// Basic) with `password`: every later request carries an Authorization
// header computed for its own method and URI. Replaces an earlier answer;
// a null challenge forgets it. 0 done; 1 the challenge is not understood or
// an argument is null (an earlier answer is forgotten); 10 no memory. The
// client keeps its own copy of the password and wipes it when it goes.
ZEL_EXPORT uint32_t rtsp_client_authorize(rtsp_client *client, const char *www_authenticate,
                                          const char *password) ZEL_NOEXCEPT;

// ---- Replies --------------------------------------------------------------------

// Receives one reply into msg, which must carry the protocol identifier "RTSP"
// (zel_http_msg_set_protocol_identifier); timeout_ms 0 waits without limit.
// Result of zel_http_client_recv_msg: 0 loaded, 1 wait failed or ended by
// rtsp_client_disconnect, 5 not connected, 6 time-out, 8 nothing could be read,
// 9 the bytes did not parse, 10 no memory for the receive buffer.
ZEL_EXPORT uint32_t rtsp_client_recv_msg(rtsp_client *client, zel_http_msg *msg,
                                         uint32_t timeout_ms) ZEL_NOEXCEPT;
// Receives the reply to the last request sent: replies that carry another
// request's CSeq (stale or repeated ones, unsolicited messages) are read and
// dropped, a reply without CSeq is taken. Waits at most timeout_ms in all (0:
// no limit). Result 0 with *out a new message that the caller releases, else
// the result of rtsp_client_recv_msg (6 when the time ran out while only other
// replies came) and *out null.
ZEL_EXPORT uint32_t rtsp_client_recv_reply(rtsp_client *client, zel_http_msg **out,
                                           uint32_t timeout_ms) ZEL_NOEXCEPT;
// Looks at the connection without waiting, while no request is outstanding:
// a message waiting is read and dropped (unsolicited), and the result tells
// whether the connection is still open (RTSP_WATCH_*). Call it on the owner's
// thread, between requests.
ZEL_EXPORT int32_t rtsp_client_watch(rtsp_client *client) ZEL_NOEXCEPT;
// Receives more body bytes and appends them to content; results as
// zel_http_client_recv_content (9: no memory to store them).
ZEL_EXPORT uint32_t rtsp_client_recv_content(rtsp_client *client, zel_http_content *content,
                                             uint32_t timeout_ms) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END

#ifdef __cplusplus
#include "runtime/ref.h"
ZEL_REF_OPS(rtsp_client, rtsp_client_clone, rtsp_client_release);

#include "rtsp/rtsp_auth.h"

namespace zel {
// As rtsp_client_authorize with a challenge already read from the reply
// (reply_challenge): 0 done; 1 a null password (an earlier answer is
// forgotten); 5 a null client; 10 no memory.
uint32_t rtsp_client_answer(rtsp_client *client, AuthChallenge challenge, const char *password) noexcept;
} // namespace zel
#endif
