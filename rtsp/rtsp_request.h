// The bytes of every RTSP request the sender makes to a speaker, built from
// plain values: start line, header items in wire order, the Authorization
// answer when the speaker wants a password, and the body. No socket and no
// session object: the session client hands its values in and sends what
// comes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>

namespace zel {

class RtspAuth;

// Storage for request bytes that comes from zel_malloc, so a failing
// allocation reaches the request builders as std::bad_alloc, and is wiped
// before it is freed: with Basic credentials a request holds the password
// itself in Base64.
void *request_allocate(size_t bytes);
void request_free(void *p, size_t bytes) noexcept;

template <class T> struct RequestAllocator {
  using value_type = T;
  RequestAllocator() = default;
  template <class U> RequestAllocator(const RequestAllocator<U> &) noexcept {}
  T *allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T *>(request_allocate(n * sizeof(T)));
  }
  void deallocate(T *p, size_t n) noexcept { request_free(p, n * sizeof(T)); }
  friend bool operator==(RequestAllocator, RequestAllocator) noexcept { return true; }
};

using RequestBytes = std::basic_string<char, std::char_traits<char>, RequestAllocator<char>>;

// What every request of a session carries. The texts are borrowed for the
// call.
struct RtspHead {
  std::string_view url;           // the session URL, URI of every request but OPTIONS
  uint32_t cseq = 1;              // the CSeq value of this request
  std::string_view user_agent;    // User-Agent
  std::string_view dacp_id;       // Client-Instance and DACP-ID
  uint32_t active_remote = 0;     // Active-Remote
  const RtspAuth *auth = nullptr; // when set, an Authorization item for the request's method and URI
};

// Content-Type of DMAP-tagged track metadata.
inline constexpr char kDmapContentType[] = "application/x-dmap-tagged";

// Each returns one whole request in the bytes sent on the wire, "RTSP/1.0",
// CR LF line ends. The identity items are User-Agent, Client-Instance,
// DACP-ID and Active-Remote, in that order; "Session" is always 1. Header
// values are cut at 128 characters and the URI at 256, the widths of the
// message model. Authorization, when the head has an answer, is the last
// header item. Throws std::bad_alloc only.

// OPTIONS * : CSeq, identity, Session.
RequestBytes rtsp_options(const RtspHead &head);
// ANNOUNCE with the session description as its body: CSeq, User-Agent,
// Content-Type application/sdp, Content-Length, Client-Instance, DACP-ID,
// Active-Remote, Session.
RequestBytes rtsp_announce(const RtspHead &head, std::string_view sdp);
// SETUP offering our control and timing ports: CSeq, identity, Session,
// Transport.
RequestBytes rtsp_setup(const RtspHead &head, uint16_t control_port, uint16_t timing_port);
// RECORD from this sequence number and RTP time: CSeq, Session, Range
// ("npt=<start>-", or "npt=<start>-<end>" unless range_end is -1), RTP-Info,
// identity. RTP times are unsigned counters that wrap and are printed so.
RequestBytes rtsp_record(const RtspHead &head, int32_t range_start, int32_t range_end,
                         uint16_t sequence_number, uint32_t rtp_time);
// FLUSH from this sequence number and RTP time on: CSeq, Session, RTP-Info,
// identity.
RequestBytes rtsp_flush(const RtspHead &head, uint16_t sequence_number, uint32_t rtp_time);
// TEARDOWN: CSeq, Session, identity.
RequestBytes rtsp_teardown(const RtspHead &head);

// SET_PARAMETER with a text/parameters body: CSeq, Session, Content-Type,
// Content-Length, identity. The volume goes as given, "volume: %f\r\n" cut
// at 31 characters; the progress as "progress: a/b/c" without a line end.
RequestBytes rtsp_set_volume(const RtspHead &head, float volume);
RequestBytes rtsp_set_progress(const RtspHead &head, int32_t a, int32_t b, int32_t c);
// SET_PARAMETER with a body for the audio at an RTP time (metadata with
// kDmapContentType, artwork with its image type): CSeq, Session,
// Content-Type, Content-Length, RTP-Info "rtptime=<t>", identity. The body
// bytes may hold zeros.
RequestBytes rtsp_set_timed_data(const RtspHead &head, std::string_view content_type,
                                 std::span<const uint8_t> body, uint32_t rtp_time);

} // namespace zel
