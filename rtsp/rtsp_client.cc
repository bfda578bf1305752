// The RTSP control session with one speaker: identity, session URL and CSeq
// counter, and the requests of the session, each built from a table of its
// header items in wire order.
#include "rtsp/rtsp_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/http_client.h"
#include "http/http_io.h"
#include "http/http_msg.h"
#include "http/http_parser.h"
#include "http/http_stream.h"
#include "rtsp/rtsp_auth.h"
#include "runtime/memory.h"
#include "runtime/thread.h"

namespace {

// The identity text of the sender; only its first 64 characters are sent.
constexpr const char *kDefaultUserAgent =
    "iTunes/9.2.1 (Macintosh; Intel Mac OS X 10.5.8) AppleWebKit/533.17.8";
constexpr const char *kDacpId = "ABCDEFABCDEF1234";
constexpr uint32_t kResultFailed = 1;
constexpr uint32_t kResultNotConnected = 5;
constexpr uint32_t kResultNoMemory = 10;

// Copies at most N - 1 characters of src and always terminates dst.
template <size_t N> void copy_text(char (&dst)[N], const char *src) noexcept {
  size_t n = strnlen(src, N - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// The header items a request may carry. Identity stands for User-Agent,
// Client-Instance, DACP-ID and Active-Remote, in that order.
enum class Item {
  cseq,
  identity,
  user_agent,
  client_instance,
  dacp_id,
  active_remote,
  session,
  content_type,
  content_length,
  transport,
  range,
  rtp_info,
};

using Items = std::initializer_list<Item>;

// One request: method, header items in wire order and the values that the
// request formats itself. Without a URI of its own it goes to the session URL.
struct Request {
  const char *method;
  const char *uri = nullptr;
  Items items;
  const char *content_type = nullptr;
  std::span<const uint8_t> body = {};
  const char *transport = nullptr;
  const char *range = nullptr;
  const char *rtp_info = nullptr;
};

bool append(zel_http_header *h, const char *name, const char *value) noexcept {
  return zel_http_header_set(h, name, value ? value : "") == 0;
}

bool append(zel_http_header *h, const char *name, uint32_t value) noexcept {
  return zel_http_header_set_integer(h, name, value) == 0;
}

bool append_item(const rtsp_client &c, const Request &r, Item item, zel_http_header *h) noexcept {
  switch (item) {
  case Item::cseq: return append(h, "CSeq", c.cseq);
  case Item::identity:
    return append_item(c, r, Item::user_agent, h) && append_item(c, r, Item::client_instance, h) &&
           append_item(c, r, Item::dacp_id, h) && append_item(c, r, Item::active_remote, h);
  case Item::user_agent: return append(h, "User-Agent", c.user_agent);
  case Item::client_instance: return append(h, "Client-Instance", c.dacp_id);
  case Item::dacp_id: return append(h, "DACP-ID", c.dacp_id);
  case Item::active_remote: return append(h, "Active-Remote", c.active_remote);
  case Item::session: return append(h, "Session", "1");
  case Item::content_type: return append(h, "Content-Type", r.content_type);
  case Item::content_length: return append(h, "Content-Length", static_cast<uint32_t>(r.body.size()));
  case Item::transport: return append(h, "Transport", r.transport);
  case Item::range: return append(h, "Range", r.range);
  case Item::rtp_info: return append(h, "RTP-Info", r.rtp_info);
  }
  return false;
}

// Builds the request message with the client's present CSeq value; null when
// memory ran out.
zel::Ref<zel_http_msg> build(const rtsp_client &c, const Request &r) noexcept {
  auto msg = zel::Ref<zel_http_msg>::adopt(zel_http_msg_new());
  if (!msg) return nullptr;
  zel_http_msg_set_protocol_identifier(msg.get(), "RTSP");
  zel_http_msg_set_type(msg.get(), HTTP_REQUEST);
  zel_http_msg_set_version(msg.get(), 1, 0);
  zel_http_msg_set_request(msg.get(), r.method, r.uri ? r.uri : c.url);
  zel_http_header *h = zel_http_msg_get_header(msg.get());
  for (Item item : r.items) {
    if (!append_item(c, r, item, h)) return nullptr;
  }
  if (!r.body.empty() && zel_http_content_set_data(zel_http_msg_get_content(msg.get()), r.body.data(),
                                                   static_cast<uint32_t>(r.body.size())) != 0)
    return nullptr;
  return msg;
}

// A speaker with a password gets the answer to its challenge with every
// request, computed for the request's own method and URI. The answer is
// longer than a header item can hold, so its line goes into the serialized
// request, at the end of the header block.
uint32_t send_authorized(rtsp_client *c, zel_http_msg *msg, const char *method, const char *uri) noexcept {
  const uint8_t *bytes = zel_http_msg_to_bytes(msg);
  uint32_t length = zel_http_msg_get_bytes_length(msg);
  if (!bytes) return kResultNoMemory;
  try {
    std::string_view wire(reinterpret_cast<const char *>(bytes), length);
    size_t head_end = wire.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return kResultNoMemory;
    // Built by appending: operator+ of std::string would be exported.
    std::string line = "Authorization: ";
    line.append(c->auth->header(method, uri)).append("\r\n");
    std::string out;
    out.reserve(wire.size() + line.size());
    out.append(wire.substr(0, head_end + 2)).append(line).append(wire.substr(head_end + 2));
    OPENSSL_cleanse(line.data(), line.size());
    zel::Ref<zel_http_content> content = zel::Ref<zel_http_content>::adopt(
        zel_http_content_new_data(out.data(), static_cast<uint32_t>(out.size())));
    // Basic credentials are the password itself in Base64: no copy stays.
    OPENSSL_cleanse(out.data(), out.size());
    if (!content) return kResultNoMemory;
    uint32_t rc = zel_http_client_send_content(c->connection, content.get(), RTSP_CLIENT_SEND_TIMEOUT_MS);
    OPENSSL_cleanse(content->data, content->size);
    return rc;
  } catch (...) {
    return kResultNoMemory;
  }
}

// Builds and sends one request. The CSeq value is used up once the message
// exists, whatever the send gives; a request that could not be built leaves
// the counter alone.
uint32_t send_request(rtsp_client *c, const Request &r) noexcept {
  if (!c) return kResultNotConnected;
  zel::Ref<zel_http_msg> msg = build(*c, r);
  if (!msg) return kResultNoMemory;
  c->cseq++;
  if (c->auth) return send_authorized(c, msg.get(), r.method, r.uri ? r.uri : c->url);
  return zel_http_client_send_msg(c->connection, msg.get(), RTSP_CLIENT_SEND_TIMEOUT_MS);
}

std::span<const uint8_t> text_bytes(const char *text) noexcept {
  if (!text) return {};
  return {reinterpret_cast<const uint8_t *>(text), strlen(text)};
}

// Draws the Active-Remote value. It is the only thing that lets a
// remote-control request from the network act on this client, so it comes
// from the cryptographic generator, never from a clock.
bool random_active_remote(uint32_t &out) noexcept {
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&v), sizeof v) != 1) return false;
    if (v != 0) {
      out = v;
      return true;
    }
  }
  return false;
}

int32_t load_state(const rtsp_client *c) noexcept {
  return std::atomic_ref<int32_t>(const_cast<int32_t &>(c->state)).load(std::memory_order_relaxed);
}

void store_state(rtsp_client *c, int32_t state) noexcept {
  std::atomic_ref<int32_t>(c->state).store(state, std::memory_order_relaxed);
}

// Keep-alive probes start after 5 s of quiet and go every 2 s; four lost ones
// end the connection. Data left unacknowledged fails it after the same time.
constexpr int kKeepIdleS = 5;
constexpr int kKeepIntervalS = 2;
constexpr int kKeepCount = 4;

void watch_peer(int fd) noexcept {
  int on = 1;
  int idle = kKeepIdleS, interval = kKeepIntervalS, count = kKeepCount;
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
  zel::StreamUse use(conn->stream);
  if (use.fd() < 0) return closed;
  return fn(use.fd());
}

// What a peek at the socket tells: open (nothing or bytes waiting), or how
// it ended.
int32_t peek_state(int fd, bool &bytes_waiting) noexcept {
  char byte;
  ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  bytes_waiting = n > 0;
  if (n > 0) return RTSP_WATCH_OPEN;
  if (n == 0) return RTSP_WATCH_CLOSED;
  switch (errno) {
  case EAGAIN:
#if EAGAIN != EWOULDBLOCK
  case EWOULDBLOCK:
#endif
  case EINTR: return RTSP_WATCH_OPEN;
  case ECONNRESET:
  case EPIPE: return RTSP_WATCH_RESET;
  default: return RTSP_WATCH_UNREACHABLE;
  }
}

// The CSeq of a received message, or -1 when it has none or it is no number.
int64_t cseq_of(zel_http_msg *msg) noexcept {
  const char *v = zel_http_header_get_value_by(zel_http_msg_get_header(msg), "CSeq");
  if (!v) return -1;
  while (*v == ' ') ++v;
  if (*v < '0' || *v > '9') return -1;
  int64_t n = 0;
  for (; *v >= '0' && *v <= '9' && n <= UINT32_MAX; ++v)
    n = n * 10 + (*v - '0');
  return n;
}

zel::Ref<zel_http_msg> new_reply_msg() noexcept {
  auto msg = zel::Ref<zel_http_msg>::adopt(zel_http_msg_new());
  if (msg) zel_http_msg_set_protocol_identifier(msg.get(), "RTSP");
  return msg;
}

constexpr Items kParameterItems = {Item::cseq, Item::session, Item::content_type, Item::content_length,
                                   Item::identity};
constexpr Items kTimedParameterItems = {Item::cseq,           Item::session,  Item::content_type,
                                        Item::content_length, Item::rtp_info, Item::identity};

// Sends a formatted text body of at most N - 1 characters.
template <size_t N> uint32_t send_parameter(rtsp_client *client, const char (&text)[N], int length) noexcept {
  size_t n = length < 0 ? 0 : std::min(static_cast<size_t>(length), N - 1);
  return send_request(client, {.method = "SET_PARAMETER",
                               .items = kParameterItems,
                               .content_type = "text/parameters",
                               .body = {reinterpret_cast<const uint8_t *>(text), n}});
}

uint32_t send_timed_parameter(rtsp_client *client, const char *content_type, std::span<const uint8_t> body,
                              int32_t rtp_time) noexcept {
  char rtp_info[32];
  snprintf(rtp_info, sizeof rtp_info, "rtptime=%u", static_cast<uint32_t>(rtp_time));
  return send_request(client, {.method = "SET_PARAMETER",
                               .items = kTimedParameterItems,
                               .content_type = content_type,
                               .body = body,
                               .rtp_info = rtp_info});
}

} // namespace

extern "C" {

rtsp_client *rtsp_client_new(void) noexcept {
  auto *c = static_cast<rtsp_client *>(zel::zel_calloc(sizeof(rtsp_client)));
  if (!c) return nullptr;
  c->connection = zel_http_client_new();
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
  if (rc != 0) return rc;
  with_socket(client->connection, 0, [](int fd) {
    watch_peer(fd);
    return 0;
  });
  client->session_id = get_now_time_ms();
  snprintf(client->url, sizeof client->url, "rtsp://%s/%u", zel_http_client_get_self_ip(client->connection),
           client->session_id);
  return 0;
}

uint32_t rtsp_client_disconnect(rtsp_client *client) noexcept {
  if (!client) return kResultNotConnected;
  store_state(client, RTSP_STATE_IDLE);
  return zel_http_client_disconnect(client->connection);
}

int32_t rtsp_client_get_status(const rtsp_client *client) noexcept {
  return client ? zel_http_client_get_status(client->connection) : 0;
}

int32_t rtsp_client_get_state(const rtsp_client *client) noexcept {
  return client ? load_state(client) : 0;
}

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

const char *rtsp_client_get_peer_ip(const rtsp_client *client) noexcept {
  return client ? zel_http_client_get_server_ip(client->connection) : nullptr;
}

uint32_t rtsp_client_send_options(rtsp_client *client) noexcept {
  return send_request(
      client, {.method = "OPTIONS", .uri = "*", .items = {Item::cseq, Item::identity, Item::session}});
}

uint32_t rtsp_client_send_announce(rtsp_client *client, const char *sdp) noexcept {
  return send_request(client,
                      {.method = "ANNOUNCE",
                       .items = {Item::cseq, Item::user_agent, Item::content_type, Item::content_length,
                                 Item::client_instance, Item::dacp_id, Item::active_remote, Item::session},
                       .content_type = "application/sdp",
                       .body = text_bytes(sdp)});
}

uint32_t rtsp_client_send_setup(rtsp_client *client, uint16_t control_port, uint16_t timing_port) noexcept {
  char transport[128];
  snprintf(transport, sizeof transport,
           "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=%d;timing_port=%d", control_port,
           timing_port);
  uint32_t rc = send_request(client, {.method = "SETUP",
                                      .items = {Item::cseq, Item::identity, Item::session, Item::transport},
                                      .transport = transport});
  if (rc == 0) store_state(client, RTSP_STATE_SETUP);
  return rc;
}

// RTP times are unsigned 32-bit counters that wrap; they are printed unsigned
// so that a stream running past 2^31 samples keeps a valid RTP-Info value.
uint32_t rtsp_client_send_record(rtsp_client *client, int32_t range_start, int32_t range_end,
                                 uint16_t sequence_number, uint32_t rtp_time) noexcept {
  char range[32];
  if (range_end == -1)
    snprintf(range, sizeof range, "npt=%d-", range_start);
  else
    snprintf(range, sizeof range, "npt=%d-%d", range_start, range_end);
  char rtp_info[48];
  snprintf(rtp_info, sizeof rtp_info, "seq=%d;rtptime=%u", sequence_number, rtp_time);
  return send_request(client,
                      {.method = "RECORD",
                       .items = {Item::cseq, Item::session, Item::range, Item::rtp_info, Item::identity},
                       .range = range,
                       .rtp_info = rtp_info});
}

uint32_t rtsp_client_send_flush(rtsp_client *client, uint16_t sequence_number, uint32_t rtp_time) noexcept {
  char rtp_info[48];
  snprintf(rtp_info, sizeof rtp_info, "seq=%d;rtptime=%u", sequence_number, rtp_time);
  return send_request(client, {.method = "FLUSH",
                               .items = {Item::cseq, Item::session, Item::rtp_info, Item::identity},
                               .rtp_info = rtp_info});
}

uint32_t rtsp_client_send_teardown(rtsp_client *client) noexcept {
  uint32_t rc =
      send_request(client, {.method = "TEARDOWN", .items = {Item::cseq, Item::session, Item::identity}});
  if (rc == 0) store_state(client, RTSP_STATE_IDLE);
  return rc;
}

uint32_t rtsp_client_send_volume(rtsp_client *client, float volume) noexcept {
  char body[32];
  int n = snprintf(body, sizeof body, "volume: %f\r\n", static_cast<double>(volume));
  return send_parameter(client, body, n);
}

uint32_t rtsp_client_send_progress(rtsp_client *client, int32_t a, int32_t b, int32_t c) noexcept {
  char body[1024];
  int n = snprintf(body, sizeof body, "progress: %d/%d/%d", a, b, c);
  return send_parameter(client, body, n);
}

uint32_t rtsp_client_send_image(rtsp_client *client, const uint8_t *image, uint32_t size,
                                int32_t rtp_time) noexcept {
  if (!image && size != 0) return client ? kResultFailed : kResultNotConnected;
  return send_timed_parameter(client, "image/jpeg", {image, image ? size : 0u}, rtp_time);
}

uint32_t rtsp_client_send_dmap(rtsp_client *client, const char *dmap, int32_t rtp_time) noexcept {
  return send_timed_parameter(client, "application/x-dmap-tagged", text_bytes(dmap), rtp_time);
}

uint32_t rtsp_client_send_timed_data(rtsp_client *client, const char *content_type, const uint8_t *data,
                                     uint32_t size, uint32_t rtp_time) noexcept {
  if (!data && size != 0) return client ? kResultFailed : kResultNotConnected;
  return send_timed_parameter(client, content_type, {data, data ? size : 0u}, static_cast<int32_t>(rtp_time));
}

uint32_t rtsp_client_authorize(rtsp_client *client, const char *www_authenticate,
                               const char *password) noexcept {
  if (!client) return kResultNotConnected;
  delete client->auth;
  client->auth = nullptr;
  if (!www_authenticate || !password) return kResultFailed;
  try {
    std::optional<zel::AuthChallenge> challenge = zel::parse_www_authenticate(www_authenticate);
    if (!challenge) return kResultFailed;
    client->auth = new zel::RtspAuth(std::move(*challenge), password);
    return 0;
  } catch (...) {
    return kResultNoMemory;
  }
}

uint32_t rtsp_client_recv_msg(rtsp_client *client, zel_http_msg *msg, uint32_t timeout_ms) noexcept {
  if (!client) return kResultNotConnected;
  return zel_http_client_recv_msg(client->connection, msg, timeout_ms);
}

uint32_t rtsp_client_recv_reply(rtsp_client *client, zel_http_msg **out, uint32_t timeout_ms) noexcept {
  if (out) *out = nullptr;
  if (!client || !out) return kResultNotConnected;
  const int64_t expected = static_cast<int64_t>(client->cseq) - 1;
  const uint32_t start = get_now_time_ms();
  for (;;) {
    uint32_t wait = 0;
    if (timeout_ms != 0) {
      uint32_t elapsed = get_now_time_ms() - start; // wraps with the clock
      if (elapsed >= timeout_ms) return 6;
      wait = timeout_ms - elapsed;
    }
    zel::Ref<zel_http_msg> msg = new_reply_msg();
    if (!msg) return kResultNoMemory;
    uint32_t rc = zel_http_client_recv_msg(client->connection, msg.get(), wait);
    if (rc != 0) return rc;
    int64_t cseq = cseq_of(msg.get());
    if (cseq < 0 || cseq == expected) {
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
    if (state != RTSP_WATCH_OPEN || !waiting || drained == 4) return state;
    // Something the speaker sent unasked: read it so it is not taken as the
    // reply to the next request.
    zel::Ref<zel_http_msg> msg = new_reply_msg();
    if (!msg) return RTSP_WATCH_OPEN;
    uint32_t rc = zel_http_client_recv_msg(client->connection, msg.get(), 1);
    if (rc == 8) return RTSP_WATCH_CLOSED;
    if (rc != 0) return RTSP_WATCH_OPEN;
  }
}

uint32_t rtsp_client_recv_content(rtsp_client *client, zel_http_content *content,
                                  uint32_t timeout_ms) noexcept {
  if (!client) return kResultNotConnected;
  return zel_http_client_recv_content(client->connection, content, timeout_ms);
}

} // extern "C"
