// The RTSP requests of a session, each a table of its header items in wire
// order, written out in one pass into storage measured beforehand.
#include "rtsp/rtsp_request.h"

#include <openssl/crypto.h>

#include <cinttypes>
#include <cstdio>
#include <initializer_list>

#include "http/http_msg.h"
#include "rtsp/rtsp_auth.h"
#include "runtime/memory.h"

namespace zel {

void *request_allocate(size_t bytes) {
  // zel_malloc gets a 32-bit size. A larger count would be cut by the cast and yield a block too
  // small, so it is treated as no memory instead.
  void *p = bytes <= UINT32_MAX ? zel_malloc(static_cast<uint32_t>(bytes)) : nullptr;
  if (!p) throw std::bad_alloc();
  return p;
}

// Needs the block's full size, because all of it is wiped before it is freed: a request may hold
// an Authorization value. OPENSSL_cleanse is used since a plain memset just before a free may be
// optimized away.
void request_free(void *p, size_t bytes) noexcept {
  if (!p) return;
  OPENSSL_cleanse(p, bytes);
  zel_free(p);
}

namespace {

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

// One request: method, header items in wire order and the values the
// request formats itself. Without a URI of its own it goes to the session URL.
struct Request {
  std::string_view method;
  std::string_view uri;
  // The list and the views around it only borrow their data. A Request is therefore built inside
  // the call to write, whose full expression keeps the temporaries alive, and is not stored.
  Items items;
  // An item named in items is written even when its value is empty, so a request has to fill in
  // the value of each item it lists.
  std::string_view content_type = {};
  // Written after the header block whether or not content_length is listed; a request with a body
  // must list that item so that the receiver knows where the body ends.
  std::span<const uint8_t> body = {};
  std::string_view transport = {};
  std::string_view range = {};
  std::string_view rtp_info = {};
};

// At namespace scope the list's backing array lives as long as the program, so a Request may copy
// this Items freely.
constexpr Items kParameterItems = {Item::cseq, Item::session, Item::content_type, Item::content_length,
                                   Item::identity};
constexpr Items kTimedParameterItems = {Item::cseq,           Item::session,  Item::content_type,
                                        Item::content_length, Item::rtp_info, Item::identity};

// An unsigned number in decimal, held for the length of one item.
struct Decimal {
  // Room for the 20 digits of the largest 64-bit number and the terminating zero.
  char text[24];
  int size;
  explicit Decimal(uint64_t v) noexcept : size(snprintf(text, sizeof text, "%" PRIu64, v)) {}
  // Points into this object. In put(name, Decimal(v).view()) the temporary lives until the call
  // returns, so an emit function must use the text at once and not keep it.
  std::string_view view() const noexcept { return {text, static_cast<size_t>(size)}; }
};

// A formatted value of at most N - 1 characters (snprintf's cut).
template <size_t N> std::string_view formatted(const char (&text)[N], int length) noexcept {
  // snprintf returns the length the full text would have had, or a negative number on an error,
  // which gives an empty value. With N = 32 a length of 40 is brought back to the 31 characters
  // really stored.
  size_t n = length < 0 ? 0 : static_cast<size_t>(length);
  return {text, n < N ? n : N - 1};
}

// Calls emit(name, value) for each item of the request in wire order; the
// values are cut at the message model's header width.
template <class Emit> void for_each_item(const RtspHead &h, const Request &r, Item item, Emit &emit) {
  // The cut sits here, ahead of emit, so the measuring and the writing pass in write see the same
  // values and their sizes agree.
  auto put = [&emit](std::string_view name, std::string_view value) {
    emit(name, value.substr(0, ZEL_HTTP_HEADER_VALUE_WIDTH));
  };
  switch (item) {
  case Item::cseq: return put("CSeq", Decimal(h.cseq).view());
  case Item::identity:
    // Expands the group by calling this function once for each member; the order of this list is
    // the order on the wire.
    for (Item i : {Item::user_agent, Item::client_instance, Item::dacp_id, Item::active_remote})
      for_each_item(h, r, i, emit);
    return;
  case Item::user_agent: return put("User-Agent", h.user_agent);
  case Item::client_instance: return put("Client-Instance", h.dacp_id);
  case Item::dacp_id: return put("DACP-ID", h.dacp_id);
  case Item::active_remote: return put("Active-Remote", Decimal(h.active_remote).view());
  // A fixed value for each request that lists the item; the session id of a speaker's reply is not
  // used here.
  case Item::session: return put("Session", "1");
  case Item::content_type: return put("Content-Type", r.content_type);
  case Item::content_length: return put("Content-Length", Decimal(r.body.size()).view());
  case Item::transport: return put("Transport", r.transport);
  case Item::range: return put("Range", r.range);
  case Item::rtp_info: return put("RTP-Info", r.rtp_info);
  }
}

// write runs this twice over the same request, first to add up sizes and then to append, so both
// passes must produce identical items.
template <class Emit> void for_each_item(const RtspHead &h, const Request &r, Emit &&emit) {
  for (Item item : r.items)
    for_each_item(h, r, item, emit);
}

constexpr std::string_view kVersion = " RTSP/1.0\r\n";
constexpr std::string_view kAuthorization = "Authorization: ";
constexpr std::string_view kLineEnd = "\r\n";

// The request's bytes. The answer to a password challenge is computed for
// the request's own method and URI and goes last in the header block; it is
// longer than a header item of the message model could hold.
RequestBytes write(const RtspHead &h, const Request &r) {
  std::string_view method = r.method.substr(0, ZEL_HTTP_METHOD_WIDTH);
  std::string_view uri = r.uri.empty() ? h.url : r.uri;
  // Computed once, before measuring, so that the size and the bytes written come from the same
  // text. Without an auth object the string stays empty and no Authorization line is written.
  std::string auth = h.auth ? h.auth->header(r.method, uri) : std::string();
  uri = uri.substr(0, ZEL_HTTP_URI_WIDTH);
  // The 1 is the space after the method; kVersion brings its own leading space and line end.
  // "OPTIONS * RTSP/1.0" with its line end counts 7 + 1 + 1 + 11 = 20.
  size_t size = method.size() + 1 + uri.size() + kVersion.size();
  for_each_item(h, r, [&size](std::string_view name, std::string_view value) {
    // The 2 is the ": " between name and value, so "CSeq: 1" with its line end counts 4 + 2 + 1 +
    // 2 = 9. Any change to the append pass below must be made here too.
    size += name.size() + 2 + value.size() + kLineEnd.size();
  });
  if (h.auth) size += kAuthorization.size() + auth.size() + kLineEnd.size();
  size += kLineEnd.size() + r.body.size();

  RequestBytes out;
  try {
    // With the whole size reserved, the appends below do not reallocate. That leaves no half-built
    // copies behind, and nothing after this point throws before auth is wiped.
    out.reserve(size);
  } catch (...) {
    // The string's destructor frees its memory without clearing it, so the credentials are wiped
    // on this path as well as on the normal one.
    OPENSSL_cleanse(auth.data(), auth.size());
    throw;
  }
  out.append(method).append(" ").append(uri).append(kVersion);
  for_each_item(h, r, [&out](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append(kLineEnd);
  });
  if (h.auth) out.append(kAuthorization).append(auth).append(kLineEnd);
  OPENSSL_cleanse(auth.data(), auth.size());
  // The first line end makes the empty line that closes the header block. The body is appended by
  // length, so zeros inside it are kept.
  out.append(kLineEnd).append(reinterpret_cast<const char *>(r.body.data()), r.body.size());
  return out;
}

// Only a different view of the same characters; the text must outlive the request being written.
std::span<const uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

// Shared by the volume and progress requests, which differ only in their text body. Content-Length
// is taken from the body's size, so the callers do not count anything.
RequestBytes parameter(const RtspHead &h, std::string_view body) {
  return write(h, {.method = "SET_PARAMETER",
                   .uri = {},
                   .items = kParameterItems,
                   .content_type = "text/parameters",
                   .body = bytes_of(body)});
}

} // namespace

RequestBytes rtsp_options(const RtspHead &head) {
  return write(head, {.method = "OPTIONS", .uri = "*", .items = {Item::cseq, Item::identity, Item::session}});
}

// Lists the identity items one by one, because here the content items stand between User-Agent and
// Client-Instance and Item::identity would keep the four together.
RequestBytes rtsp_announce(const RtspHead &head, std::string_view sdp) {
  return write(head, {.method = "ANNOUNCE",
                      .uri = {},
                      .items = {Item::cseq, Item::user_agent, Item::content_type, Item::content_length,
                                Item::client_instance, Item::dacp_id, Item::active_remote, Item::session},
                      .content_type = "application/sdp",
                      .body = bytes_of(sdp)});
}

RequestBytes rtsp_setup(const RtspHead &head, uint16_t control_port, uint16_t timing_port) {
  // The longest text, with two five-digit ports, has 84 characters, so this value is not cut by
  // the buffer.
  char transport[128];
  int n = snprintf(transport, sizeof transport,
                   "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=%d;timing_port=%d",
                   control_port, timing_port);
  return write(head, {.method = "SETUP",
                      .uri = {},
                      .items = {Item::cseq, Item::identity, Item::session, Item::transport},
                      .transport = formatted(transport, n)});
}

RequestBytes rtsp_record(const RtspHead &head, int32_t range_start, int32_t range_end,
                         uint16_t sequence_number, uint32_t rtp_time) {
  // Two numbers of 11 characters, sign included, make at most 4 + 11 + 1 + 11 = 27 characters.
  char range[32];
  // The end -1 is a marker for an open range and is not printed: start 0 with end -1 gives
  // "npt=0-", with end 90 "npt=0-90".
  int n = range_end == -1 ? snprintf(range, sizeof range, "npt=%d-", range_start)
                          : snprintf(range, sizeof range, "npt=%d-%d", range_start, range_end);
  // At most "seq=65535;rtptime=4294967295", 28 characters. The RTP time needs %u, as values from
  // 2147483648 on would print as negative with %d.
  char rtp_info[48];
  int m = snprintf(rtp_info, sizeof rtp_info, "seq=%d;rtptime=%u", sequence_number, rtp_time);
  return write(head, {.method = "RECORD",
                      .uri = {},
                      .items = {Item::cseq, Item::session, Item::range, Item::rtp_info, Item::identity},
                      .range = formatted(range, n),
                      .rtp_info = formatted(rtp_info, m)});
}

// Names the position in the same RTP-Info form as RECORD, but without a Range.
RequestBytes rtsp_flush(const RtspHead &head, uint16_t sequence_number, uint32_t rtp_time) {
  char rtp_info[48];
  int n = snprintf(rtp_info, sizeof rtp_info, "seq=%d;rtptime=%u", sequence_number, rtp_time);
  return write(head, {.method = "FLUSH",
                      .uri = {},
                      .items = {Item::cseq, Item::session, Item::rtp_info, Item::identity},
                      .rtp_info = formatted(rtp_info, n)});
}

RequestBytes rtsp_teardown(const RtspHead &head) {
  return write(head, {.method = "TEARDOWN", .uri = {}, .items = {Item::cseq, Item::session, Item::identity}});
}

RequestBytes rtsp_set_volume(const RtspHead &head, float volume) {
  char body[32];
  // %f prints six decimals: -30 becomes "volume: -30.000000" and a line end, 20 bytes in all,
  // which is the Content-Length sent.
  int n = snprintf(body, sizeof body, "volume: %f\r\n", static_cast<double>(volume));
  return parameter(head, formatted(body, n));
}

RequestBytes rtsp_set_progress(const RtspHead &head, int32_t a, int32_t b, int32_t c) {
  char body[1024];
  int n = snprintf(body, sizeof body, "progress: %d/%d/%d", a, b, c);
  return parameter(head, formatted(body, n));
}

// The body is borrowed until write has copied it into the result. RTP-Info carries only the RTP
// time, without the sequence number that RECORD and FLUSH give.
RequestBytes rtsp_set_timed_data(const RtspHead &head, std::string_view content_type,
                                 std::span<const uint8_t> body, uint32_t rtp_time) {
  char rtp_info[32];
  int n = snprintf(rtp_info, sizeof rtp_info, "rtptime=%u", rtp_time);
  return write(head, {.method = "SET_PARAMETER",
                      .uri = {},
                      .items = kTimedParameterItems,
                      .content_type = content_type,
                      .body = body,
                      .rtp_info = formatted(rtp_info, n)});
}

} // namespace zel
