// The RTSP control session with one speaker: identity, session URL and CSeq
// counter. Its requests are built by rtsp_request and its replies read by
// rtsp_reply; this file only moves their bytes over the connection.
#include "rtsp/rtsp_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <cerrno>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string_view>

#include "http/http_client.h"
#include "http/http_io.h"
#include "http/http_msg.h"
#include "http/http_stream.h"
#include "rtsp/rtsp_auth.h"
#include "rtsp/rtsp_reply.h"
#include "rtsp/rtsp_request.h"
#include "runtime/memory.h"
#include "runtime/thread.h"

namespace {

// The identity text of the sender; only its first 64 characters are sent.
constexpr const char *kDefaultUserAgent =
    "iTunes/9.2.1 (Macintosh; Intel Mac OS X 10.5.8) AppleWebKit/533.17.8";
// Exactly 16 characters, the full width of rtsp_client::dacp_id, so copy_text keeps it whole.
constexpr const char *kDacpId = "ABCDEFABCDEF1234";
// The connection's results (http/http_io.h), which the calls here pass on.
constexpr uint32_t kResultFailed = ZEL_HTTP_ERR_WAIT;
constexpr uint32_t kResultNotConnected = ZEL_HTTP_ERR_CLOSED;
constexpr uint32_t kResultNoMemory = ZEL_HTTP_ERR_NO_MEMORY;

// Copies at most N - 1 characters of src and always terminates dst.
template <size_t N> void copy_text(char (&dst)[N], const char *src) noexcept {
  // The scan stops at N - 1, which leaves room for the terminator: the 68 characters of
  // kDefaultUserAgent going into the 65-byte user_agent give n = 64 and the zero lands in dst[64].
  size_t n = strnlen(src, N - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// The session's values that every request carries, with this request's CSeq.
zel::RtspHead head_of(const rtsp_client &c) noexcept {
  // Read afresh for each request, so a new user agent, DACP id or authorization takes effect with
  // the next one. The CSeq is the counter's value before send_request raises it.
  return {.url = c.url,
          .cseq = c.cseq,
          .user_agent = c.user_agent,
          .dacp_id = c.dacp_id,
          .active_remote = c.active_remote,
          .auth = c.auth};
}

uint32_t send_bytes(zel_http_client *conn, const zel::RequestBytes &bytes) noexcept {
  // Checked ahead of the send so that a closed connection answers at once instead of using up the
  // send time-out.
  if (zel::stream_status(conn->stream) != conn->stream.open_status) return kResultNotConnected;
  return zel::stream_send(conn->stream, {reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()},
                          RTSP_CLIENT_SEND_TIMEOUT_MS);
}

// Builds one request with `build(head)` and sends it. The CSeq value is used
// up once the request exists, whatever the send gives; a request that could
// not be built leaves the counter alone.
template <class Build> uint32_t send_request(rtsp_client *c, Build build) noexcept {
  // The one null check for the send functions that hand their client straight to this template;
  // `build` is not run in that case.
  if (!c) return kResultNotConnected;
  try {
    zel::RequestBytes bytes = build(head_of(*c));
    // Raised before the send, so a request that went out in part does not share its number with
    // the next one. rtsp_client_recv_reply relies on this step: the first request carries 1, the
    // counter moves to 2, and the reply is expected to carry 2 - 1 = 1.
    c->cseq++;
    return send_bytes(c->connection, bytes);
  } catch (const std::bad_alloc &) {
    // Caught here because the callers are noexcept functions with C linkage, where an escaping
    // exception would end the process.
    return kResultNoMemory;
  }
}

// A string_view must not be built from a null pointer, so null becomes the empty text here.
std::string_view text_of(const char *text) noexcept {
  return text ? std::string_view(text) : std::string_view();
}

// Draws the Active-Remote value. It is the only thing that lets a
// remote-control request from the network act on this client, so it comes
// from the cryptographic generator, never from a clock.
bool random_active_remote(uint32_t &out) noexcept {
  // Zero is refused because rtsp_client_get_active_remote returns it for a null client. A draw
  // gives zero once in 2^32 times, so a second round is rare; the bound keeps a generator stuck at
  // zero from looping forever.
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint32_t v = 0;
    // RAND_bytes reports success with 1 alone. On any other result v is not used and the caller
    // gives up on the new client.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&v), sizeof v) != 1) return false;
    if (v != 0) {
      out = v;
      return true;
    }
  }
  return false;
}

// atomic_ref needs a non-const object, hence the const_cast; the field is only read. Relaxed order
// is enough for the number itself, but it orders no other field: seeing a new state does not make
// other data written by that thread visible.
int32_t load_state(const rtsp_client *c) noexcept {
  return std::atomic_ref<int32_t>(const_cast<int32_t &>(c->state)).load(std::memory_order_relaxed);
}

// Goes through atomic_ref because rtsp_client_disconnect may store the state from another thread
// while the owner reads it.
void store_state(rtsp_client *c, int32_t state) noexcept {
  std::atomic_ref<int32_t>(c->state).store(state, std::memory_order_relaxed);
}

// Keep-alive probes start after 5 s of quiet and go every 2 s; four lost ones
// end the connection. Data left unacknowledged fails it after the same time.
constexpr int kKeepIdleS = 5;
// With the other two values: 5 s idle + 4 probes * 2 s = 13 s, which stays inside the 14 s of
// RTSP_CLIENT_DEAD_PEER_MS. Change the three together with that constant.
constexpr int kKeepIntervalS = 2;
constexpr int kKeepCount = 4;

// Works by best effort: the setsockopt results are not looked at, so an option the system refuses
// keeps its default and the connect still counts as made.
void watch_peer(int fd) noexcept {
  int on = 1;
  int idle = kKeepIdleS, interval = kKeepIntervalS, count = kKeepCount;
  // TCP_USER_TIMEOUT takes milliseconds as an unsigned int, whereas the keep-alive options below
  // take seconds as an int.
  unsigned user_timeout = RTSP_CLIENT_DEAD_PEER_MS;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

// Runs `fn(fd)` on the connected socket, held open meanwhile; `closed` when
// it is not connected.
template <typename Fn> int32_t with_socket(zel_http_client *conn, int32_t closed, Fn fn) noexcept {
  // The hold lasts as long as `use`, so fn must not keep the descriptor for later.
  zel::StreamUse use(conn->stream);
  if (use.fd() < 0) return closed;
  return fn(use.fd());
}

// What a peek at the socket tells: open (nothing or bytes waiting), or how
// it ended.
int32_t peek_state(int fd, bool &bytes_waiting) noexcept {
  char byte;
  // MSG_PEEK leaves the byte in the socket, so a later receive still sees the message from its
  // first byte; MSG_DONTWAIT makes an empty socket answer at once with EAGAIN.
  ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  bytes_waiting = n > 0;
  if (n > 0) return RTSP_WATCH_OPEN;
  // Zero means the speaker closed its side and everything it sent before has been read; bytes
  // still waiting would have been reported first.
  if (n == 0) return RTSP_WATCH_CLOSED;
  switch (errno) {
  case EAGAIN:
#if EAGAIN != EWOULDBLOCK
  // Compiled only where the two values differ; where they are equal, as on Linux, a second label
  // would be a duplicate case.
  case EWOULDBLOCK:
#endif
  // An interrupted call says nothing about the connection, so it counts as open and the next look
  // decides.
  case EINTR: return RTSP_WATCH_OPEN;
  case ECONNRESET:
  case EPIPE: return RTSP_WATCH_RESET;
  // The time-outs set up by watch_peer surface here, as ETIMEDOUT for instance.
  default: return RTSP_WATCH_UNREACHABLE;
  }
}

// The protocol identifier has to be set before the message is handed to a receive. Gives an empty
// Ref when no message could be made, so callers test it.
zel::Ref<zel_http_msg> new_reply_msg() noexcept {
  auto msg = zel::Ref<zel_http_msg>::adopt(zel_http_msg_new());
  if (msg) zel_http_msg_set_protocol_identifier(msg.get(), "RTSP");
  return msg;
}

} // namespace

extern "C" {

rtsp_client *rtsp_client_new(void) noexcept {
  // url, session_id and auth are not set below: they count on the allocation being zeroed, which
  // gives an empty URL and no authorization.
  auto *c = static_cast<rtsp_client *>(zel::zel_calloc(sizeof(rtsp_client)));
  if (!c) return nullptr;
  c->connection = zel_http_client_new();
  // The random value is drawn only once the connection exists; either failure takes the same way
  // out and keeps nothing.
  if (!c->connection || !random_active_remote(c->active_remote)) {
    zel_http_client_release(c->connection);
    zel_free(c);
    return nullptr;
  }
  c->ref_count = 1;
  c->state = RTSP_STATE_IDLE;
  c->cseq = 1;
  copy_text(c->user_agent, kDefaultUserAgent);
  copy_text(c->dacp_id, kDacpId);
  return c;
}

rtsp_client *rtsp_client_clone(rtsp_client *client) noexcept {
  if (client) zel::ref_acquire(client->ref_count);
  return client;
}

void rtsp_client_release(rtsp_client *client) noexcept {
  // Only the caller that drops the last reference goes on to free the parts; for the others the
  // client may be gone as soon as this returns.
  if (!client || !zel::ref_drop(client->ref_count)) return;
  zel_http_client_release(client->connection);
  delete client->auth;
  zel_free(client);
}

void rtsp_client_set_user_agent(rtsp_client *client, const char *user_agent) noexcept {
  if (client && user_agent) copy_text(client->user_agent, user_agent);
}

void rtsp_client_set_dacp_id(rtsp_client *client, const char *dacp_id) noexcept {
  if (client && dacp_id) copy_text(client->dacp_id, dacp_id);
}

uint32_t rtsp_client_connect(rtsp_client *client, const char *ip, uint16_t port,
                             uint32_t timeout_ms) noexcept {
  if (!client) return kResultNotConnected;
  uint32_t rc = zel_http_client_connect(client->connection, ip, port, timeout_ms);
  // Leaves before the session id and URL are touched, so a failed connect keeps the earlier ones.
  if (rc != 0) return rc;
  // The result is ignored: if another thread has already closed the connection, the options are
  // skipped and the next request reports it.
  with_socket(client->connection, 0, [](int fd) {
    watch_peer(fd);
    return 0;
  });
  // Set before the URL, which ends in this number: a clock reading of 123456 gives ".../123456".
  // The longest dotted IPv4 address makes 7 + 15 + 1 + 10 = 33 characters, well under the 127 of
  // the field. The CSeq counter, state and authorization are not reset by a connect.
  client->session_id = get_now_time_ms();
  snprintf(client->url, sizeof client->url, "rtsp://%s/%u", zel_http_client_get_self_ip(client->connection),
           client->session_id);
  return 0;
}

uint32_t rtsp_client_disconnect(rtsp_client *client) noexcept {
  if (!client) return kResultNotConnected;
  // Done whether or not the connection turns out to be open, so the state is idle even when the
  // result is 5.
  store_state(client, RTSP_STATE_IDLE);
  return zel_http_client_disconnect(client->connection);
}

int32_t rtsp_client_get_status(const rtsp_client *client) noexcept {
  return client ? zel_http_client_get_status(client->connection) : 0;
}

int32_t rtsp_client_get_state(const rtsp_client *client) noexcept {
  return client ? load_state(client) : 0;
}

// Stores the value as given, with no check of the order of states; keeping that order is up to the
// owner.
void rtsp_client_set_state(rtsp_client *client, int32_t state) noexcept {
  if (client) store_state(client, state);
}

uint32_t rtsp_client_get_session_id(const rtsp_client *client) noexcept {
  return client ? client->session_id : 0;
}

uint32_t rtsp_client_get_active_remote(const rtsp_client *client) noexcept {
  return client ? client->active_remote : 0;
}

const char *rtsp_client_get_dacp_id(const rtsp_client *client) noexcept {
  return client ? client->dacp_id : nullptr;
}

const char *rtsp_client_get_url(const rtsp_client *client) noexcept {
  return client ? client->url : nullptr;
}

const char *rtsp_client_get_self_ip(const rtsp_client *client) noexcept {
  return client ? zel_http_client_get_self_ip(client->connection) : nullptr;
}

int rtsp_client_get_last_os_error(const rtsp_client *client) noexcept {
  return client ? zel_http_client_get_last_os_error(client->connection) : 0;
}

const char *rtsp_client_get_peer_ip(const rtsp_client *client) noexcept {
  return client ? zel_http_client_get_server_ip(client->connection) : nullptr;
}

uint32_t rtsp_client_send_options(rtsp_client *client) noexcept {
  return send_request(client, [](const zel::RtspHead &h) { return zel::rtsp_options(h); });
}

uint32_t rtsp_client_send_announce(rtsp_client *client, const char *sdp) noexcept {
  return send_request(client, [sdp](const zel::RtspHead &h) { return zel::rtsp_announce(h, text_of(sdp)); });
}

uint32_t rtsp_client_send_setup(rtsp_client *client, uint16_t control_port, uint16_t timing_port) noexcept {
  uint32_t rc = send_request(
      client, [=](const zel::RtspHead &h) { return zel::rtsp_setup(h, control_port, timing_port); });
  // Marks that the request went out, not that the speaker agreed. A failed send leaves the state
  // as it was.
  if (rc == 0) store_state(client, RTSP_STATE_SETUP);
  return rc;
}

uint32_t rtsp_client_send_record(rtsp_client *client, int32_t range_start, int32_t range_end,
                                 uint16_t sequence_number, uint32_t rtp_time) noexcept {
  return send_request(client, [=](const zel::RtspHead &h) {
    return zel::rtsp_record(h, range_start, range_end, sequence_number, rtp_time);
  });
}

uint32_t rtsp_client_send_flush(rtsp_client *client, uint16_t sequence_number, uint32_t rtp_time) noexcept {
  return send_request(client,
                      [=](const zel::RtspHead &h) { return zel::rtsp_flush(h, sequence_number, rtp_time); });
}

uint32_t rtsp_client_send_teardown(rtsp_client *client) noexcept {
  uint32_t rc = send_request(client, [](const zel::RtspHead &h) { return zel::rtsp_teardown(h); });
  // The connection stays open, so the reply can still be read; closing it takes
  // rtsp_client_disconnect.
  if (rc == 0) store_state(client, RTSP_STATE_IDLE);
  return rc;
}

uint32_t rtsp_client_send_volume(rtsp_client *client, float volume) noexcept {
  return send_request(client, [=](const zel::RtspHead &h) { return zel::rtsp_set_volume(h, volume); });
}

uint32_t rtsp_client_send_progress(rtsp_client *client, int32_t a, int32_t b, int32_t c) noexcept {
  return send_request(client, [=](const zel::RtspHead &h) { return zel::rtsp_set_progress(h, a, b, c); });
}

uint32_t rtsp_client_send_image(rtsp_client *client, const uint8_t *image, uint32_t size,
                                int32_t rtp_time) noexcept {
  // The cast keeps the bits of a negative time: -1 goes out as 4294967295.
  return rtsp_client_send_timed_data(client, "image/jpeg", image, size, static_cast<uint32_t>(rtp_time));
}

uint32_t rtsp_client_send_dmap(rtsp_client *client, const char *dmap, int32_t rtp_time) noexcept {
  // The length comes from the terminating zero, so a body with zero bytes inside would be cut
  // there; rtsp_client_send_timed_data takes such bodies with an explicit size.
  std::string_view text = text_of(dmap);
  std::span<const uint8_t> body{reinterpret_cast<const uint8_t *>(text.data()), text.size()};
  return send_request(client, [=](const zel::RtspHead &h) {
    return zel::rtsp_set_timed_data(h, zel::kDmapContentType, body, static_cast<uint32_t>(rtp_time));
  });
}

uint32_t rtsp_client_send_timed_data(rtsp_client *client, const char *content_type, const uint8_t *data,
                                     uint32_t size, uint32_t rtp_time) noexcept {
  // Tested before send_request, which would take a CSeq value. A null client still gets its own
  // result first.
  if (!data && size != 0) return client ? kResultFailed : kResultNotConnected;
  std::span<const uint8_t> body{data, data ? size : 0u};
  return send_request(client, [=](const zel::RtspHead &h) {
    return zel::rtsp_set_timed_data(h, text_of(content_type), body, rtp_time);
  });
}

uint32_t rtsp_client_authorize(rtsp_client *client, const char *www_authenticate,
                               const char *password) noexcept {
  if (!client) return kResultNotConnected;
  // The old answer goes before the arguments are looked at, so after any failure below requests
  // carry no Authorization. The pointer must be cleared as well, since rtsp_client_answer deletes
  // it again. Belongs on the owner's thread, because head_of reads the pointer.
  delete client->auth;
  client->auth = nullptr;
  if (!www_authenticate || !password) return kResultFailed;
  try {
    std::optional<zel::AuthChallenge> challenge = zel::parse_www_authenticate(www_authenticate);
    if (!challenge) return kResultFailed;
    return zel::rtsp_client_answer(client, std::move(*challenge), password);
  } catch (const std::bad_alloc &) {
    return kResultNoMemory;
  }
}

// Takes whatever message comes next, without comparing its CSeq as rtsp_client_recv_reply does.
uint32_t rtsp_client_recv_msg(rtsp_client *client, zel_http_msg *msg, uint32_t timeout_ms) noexcept {
  if (!client) return kResultNotConnected;
  return zel_http_client_recv_msg(client->connection, msg, timeout_ms);
}

uint32_t rtsp_client_recv_reply(rtsp_client *client, zel_http_msg **out, uint32_t timeout_ms) noexcept {
  if (out) *out = nullptr;
  if (!client || !out) return kResultNotConnected;
  // send_request has already moved the counter on: at 5, the last request carried 4.
  const uint64_t expected = uint64_t{client->cseq} - 1;
  const uint32_t start = get_now_time_ms();
  for (;;) {
    uint32_t wait = 0;
    if (timeout_ms != 0) {
      // Unsigned subtraction stays right across the wrap: start 4294967290 and now 10 give 16 ms.
      uint32_t elapsed = get_now_time_ms() - start; // wraps with the clock
      // Must return before the subtraction below: a remainder of 0 would mean waiting without
      // limit. With timeout_ms 1000 and 300 elapsed, the next receive gets 700, so dropped replies
      // do not extend the total.
      if (elapsed >= timeout_ms) return ZEL_HTTP_ERR_TIMEOUT;
      wait = timeout_ms - elapsed;
    }
    // A new message for each round, so nothing of a dropped reply mixes with the next; the dropped
    // one is released when the round ends.
    zel::Ref<zel_http_msg> msg = new_reply_msg();
    if (!msg) return kResultNoMemory;
    uint32_t rc = zel_http_client_recv_msg(client->connection, msg.get(), wait);
    if (rc != 0) return rc;
    std::optional<uint64_t> cseq = zel::reply_cseq(msg.get());
    // A CSeq that is no number also reads as absent and is accepted. On a match the caller takes
    // over the reference.
    if (!cseq || *cseq == expected) {
      *out = msg.release();
      return 0;
    }
  }
}

int32_t rtsp_client_watch(rtsp_client *client) noexcept {
  if (!client) return RTSP_WATCH_DOWN;
  for (int drained = 0;; ++drained) {
    bool waiting = false;
    int32_t state = with_socket(client->connection, RTSP_WATCH_DOWN,
                                [&waiting](int fd) { return peek_state(fd, waiting); });
    // At most four messages are read in one call; the fifth look only reports, so a speaker that
    // keeps sending cannot hold the owner here. What is left waits for the next call.
    if (state != RTSP_WATCH_OPEN || !waiting || drained == 4) return state;
    // Something the speaker sent unasked: read it so it is not taken as the
    // reply to the next request.
    zel::Ref<zel_http_msg> msg = new_reply_msg();
    // Lack of memory says nothing about the connection: the message stays unread and the next call
    // tries again.
    if (!msg) return RTSP_WATCH_OPEN;
    // 1 ms, since 0 would wait without limit; the peek has already shown that bytes are there.
    uint32_t rc = zel_http_client_recv_msg(client->connection, msg.get(), 1);
    if (rc == ZEL_HTTP_ERR_PEER_GONE) return RTSP_WATCH_CLOSED;
    // Other failures, such as a message that did not parse, are not taken as the end of the
    // connection; the next peek judges the socket itself.
    if (rc != 0) return RTSP_WATCH_OPEN;
  }
}

uint32_t rtsp_client_recv_content(rtsp_client *client, zel_http_content *content,
                                  uint32_t timeout_ms) noexcept {
  if (!client) return kResultNotConnected;
  return zel_http_client_recv_content(client->connection, content, timeout_ms);
}

} // extern "C"

namespace zel {

uint32_t rtsp_client_answer(rtsp_client *client, AuthChallenge challenge, const char *password) noexcept {
  if (!client) return kResultNotConnected;
  // Removed before the new one is made, so a null password or lack of memory leaves auth null
  // rather than the old answer in use.
  delete client->auth;
  client->auth = nullptr;
  if (!password) return kResultFailed;
  try {
    client->auth = new RtspAuth(std::move(challenge), password);
    return 0;
  } catch (const std::bad_alloc &) {
    return kResultNoMemory;
  }
}

} // namespace zel
