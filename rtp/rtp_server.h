// Audio sender: cuts the PCM of the streaming pump into packets of 352 frames,
// sends them to the speaker's audio port, keeps the last 1,000 for
// retransmission and resends them on the speaker's request, and builds the
// sync packets. It owns the session's AES key and IV, the ALAC encoder and
// one UDP endpoint, whose port is the control port announced to the speaker.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "rtp/alac_encoder.h"
#include "rtp/rtp_packet.h"
#include "rtp/udp.h"
#include "runtime/stream_format.h"
#include "zelcast/export.h"

struct zel_mutex;
struct zel_speaker;
struct zel_udp;

namespace zel {
inline constexpr uint32_t kRtpFramesPerPacket = kStreamFramesPerPacket;
inline constexpr uint32_t kRtpSamplesPerPacket = kStreamFramesPerPacket * kStreamChannels;
inline constexpr uint32_t kRtpPcmBytesPerPacket = kStreamBytesPerPacket;
inline constexpr uint32_t kRtpEncoderBufferBytes = 2816;
inline constexpr uint32_t kRtpBacklogPackets = 1000;

// The backlog is a ring of preallocated slots indexed by sequence number
// modulo its size. 65,536 is a multiple of the size, so the numbers on both
// sides of the wrap from 65,535 to 0 land in neighbouring slots; each slot
// keeps the number of its packet, so a lookup is one compare.
inline constexpr uint32_t kRtpBacklogSlots = 1024;
// The largest packet the sender builds: the header and 352 frames, either as
// PCM (1,408 bytes) or as an ALAC frame (at most its escape-coded size, 1,416
// bytes), padded to whole AES blocks.
inline constexpr uint32_t kRtpMaxPacketBytes = 12 + 1424;
// Packets built ahead of their send wait in the slots after the newest one
// sent, which the 1,000 kept leave free: at most this many, 0.19 s of audio.
// Their header is written when they leave, so dropping them (a pause, a
// seek, a new source) never disturbs the numbers.
inline constexpr uint32_t kRtpPreparedMax = 1024 - 1000;
// Refusals of the audio port (ICMP port unreachable) that count as a lost
// speaker: the first and the latest at least this far apart, with no pause
// of kRtpRefusalGapMs between two of them. A receiver that restarts its
// ports refuses for a moment only.
inline constexpr uint32_t kRtpRefusedMs = 2000;
inline constexpr uint32_t kRtpRefusalGapMs = 1000;

struct RtpBacklogSlot {
  uint16_t seq;
  uint16_t size; // 0: empty
  uint8_t bytes[kRtpMaxPacketBytes];
};

struct RtpBacklog {
  uint16_t newest; // sequence number of the newest packet kept
  uint32_t span;   // numbers from newest back that may be held, up to 1,000
  RtpBacklogSlot slots[kRtpBacklogSlots];
};

// Resends allowed per second and at once: a token bucket, counted in
// millionths of a packet so that a refill over any number of microseconds is
// exact.
struct ResendBudget {
  uint64_t micro_packets;
  uint64_t last_usec; // monotonic clock of the last refill; 0 before the first
};

// What a receiver asks for: shairport-sync asks once for each run of packets
// it found missing: one packet at 3% loss, at most five at 25%, and after a
// gap of 110 packets (0.9 s) those 110 in one request; after longer gaps it
// asks for nothing. A request for more is cut to this many.
inline constexpr uint16_t kResendMaxPackets = 128;
// Requests for this many packets or fewer (a single loss and its
// neighbours) draw on a budget of their own, so that floods of long ranges
// cannot starve them.
inline constexpr uint16_t kResendShortRequest = 8;
// Each budget: twice the stream's own 125 packets per second, so both
// together allow four times the stream's rate; a long request may take two
// capped requests' worth at once, short ones one second of audio.
inline constexpr uint32_t kResendPacketsPerSecond = 250;
inline constexpr uint32_t kResendLongBurstPackets = 2 * kResendMaxPackets;
inline constexpr uint32_t kResendShortBurstPackets = 125;
} // namespace zel

struct rtp_server {
  uint32_t ref_count;
  zel_speaker *speaker; // cloned at creation; gives the sample rate of sync packets
  zel_udp *udp;         // sends audio, sync and resent packets; receives resend requests
  uint8_t alac_encode;  // 1: ALAC frames, 0: big-endian PCM
  uint8_t aes_encrypt;  // 1: AES-128-CBC on the payload
  uint8_t aes_key[16];
  uint8_t aes_iv[16];
  EVP_CIPHER_CTX *aes_ctx; // AES-128-CBC keyed with aes_key, no padding
  uint32_t next_timestamp;
  uint32_t next_sequence_number;             // 16-bit value
  uint8_t carry[zel::kRtpPcmBytesPerPacket]; // 704 little-endian samples not yet sent
  uint8_t *carry_pos;
  int16_t carry_count; // samples held, 0 to 703
  zel_mutex *send_mutex;
  zel::AudioFormatDescription input_desc;
  zel::AudioFormatDescription output_desc;
  zel::AlacEncoder *encoder;
  uint8_t *encoder_output; // reused for every packet
  uint32_t encoder_output_size;
  zel::RtpBacklog *backlog; // the packets sent last; held only for copies in and out
  zel_mutex *backlog_mutex;
  // Budgets of the control handler for short and long resend requests; used
  // on the endpoint's receive thread only.
  zel::ResendBudget resend_short;
  zel::ResendBudget resend_long;
  // Packets built ahead, in the backlog's slots from the one of
  // next_sequence_number on; guarded by the send mutex.
  uint32_t prepared;
  // The socket connected to the speaker's audio port; send mutex.
  zel::UdpLink link;
  // Monotonic milliseconds of the first and latest refusal of the audio
  // port in the current run of refusals (0: none); written under the send
  // mutex, read by the client's watch.
  uint64_t refused_first_ms;
  uint64_t refused_last_ms;
};

// Results of the sender's calls (start and stop also give zel_udp_start's).
inline constexpr uint32_t ZEL_RTP_OK = 0;
inline constexpr uint32_t ZEL_RTP_NOTHING_SENT = 1; // no packet was built (or no sender)
inline constexpr uint32_t ZEL_RTP_ERR_NO_SERVER = 6;
inline constexpr uint32_t ZEL_RTP_ERR_RUNNING = 14;
inline constexpr uint32_t ZEL_RTP_ERR_NOT_RUNNING = 15;

ZEL_EXTERN_C_BEGIN

// New sender with count 1 for `speaker` (cloned), endpoint stopped, random
// AES key and IV, PCM mode, no encryption. Null when any part cannot be made.
ZEL_EXPORT rtp_server *rtp_server_new(zel_speaker *speaker) ZEL_NOEXCEPT;
ZEL_EXPORT rtp_server *rtp_server_clone(rtp_server *server) ZEL_NOEXCEPT;
// The last release stops the endpoint (no resend runs afterwards) and frees
// the sender with its backlog and encoder. Null does nothing.
ZEL_EXPORT void rtp_server_release(rtp_server *server) ZEL_NOEXCEPT;
// Store bit 0 of `flag`; they take effect with the next packet built.
ZEL_EXPORT void rtp_server_set_alac_encode(rtp_server *server, int flag) ZEL_NOEXCEPT;
ZEL_EXPORT void rtp_server_set_aes_encrypt(rtp_server *server, int flag) ZEL_NOEXCEPT;
// ZEL_RTP_ERR_RUNNING when already running, else zel_udp_start's result
// (ZEL_UDP_OK, or ZEL_UDP_ERR_START).
ZEL_EXPORT uint32_t rtp_server_start(rtp_server *server) ZEL_NOEXCEPT;
// ZEL_RTP_ERR_NOT_RUNNING when not running, else stops the endpoint and
// returns ZEL_RTP_OK.
ZEL_EXPORT uint32_t rtp_server_stop(rtp_server *server) ZEL_NOEXCEPT;
// The endpoint's port (0 before the first start).
ZEL_EXPORT uint16_t rtp_server_get_port(const rtp_server *server) ZEL_NOEXCEPT;
// Hands `count` 16-bit samples (two per stereo frame, little-endian,
// interleaved, 44,100 Hz) to the sender; the caller's samples are not
// modified. Whole packets of 704 samples are built (samples left over wait
// for the next call), sent to ip:port (the speaker's audio port), and kept in
// the backlog. With bit 0 of `first` set the call's first packet carries the
// marker bit. Returns ZEL_RTP_OK when at least one packet was built, ZEL_RTP_NOTHING_SENT
// when none was.
// Runs on the pump's thread; serialised by the send mutex.
ZEL_EXPORT uint32_t rtp_server_send_chunk(rtp_server *server, const char *ip, uint16_t port,
                                          const uint8_t *pcm, uint32_t count, int first) ZEL_NOEXCEPT;
// Sends one sync packet to ip:port (the speaker's control port); the
// extension bit is set when bit 0 of `first` is. Returns 0. Any thread.
ZEL_EXPORT uint32_t rtp_server_send_sync(rtp_server *server, const char *ip, uint16_t port,
                                         int first) ZEL_NOEXCEPT;
// Sends the backlog's packets numbered first to first + count - 1 (modulo
// 65,536: a range may cross the wrap) to ip:port, unchanged, each copied out
// of the backlog and sent without holding it. Returns 0.
ZEL_EXPORT uint32_t rtp_server_resend(rtp_server *server, const char *ip, uint16_t port, uint16_t first,
                                      uint16_t count) ZEL_NOEXCEPT;
// The next sequence number and timestamp, read without a lock: call while
// the pump is not sending.
ZEL_EXPORT uint16_t rtp_server_get_sequence_number(const rtp_server *server) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t rtp_server_get_timestamp(const rtp_server *server) ZEL_NOEXCEPT;
// The 16 key bytes and the 16 IV bytes inside the sender.
ZEL_EXPORT const uint8_t *rtp_server_get_aes_key(const rtp_server *server) ZEL_NOEXCEPT;
ZEL_EXPORT const uint8_t *rtp_server_get_aes_iv(const rtp_server *server) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END

ZEL_REF_OPS(rtp_server, rtp_server_clone, rtp_server_release);

namespace zel {

// Where the control handler sends the packets it selects; null sends them
// through the sender's endpoint.
using PacketSink = void (*)(void *ctx, const uint8_t *bytes, uint32_t size);

// Handles one datagram received on the sender's endpoint from ip:port: a
// resend request from the speaker's address (and, once the speaker has told
// it, from its control port) sends the wanted packets of the backlog to ip
// and the speaker's audio port (or hands them to `sink`), at most
// kResendMaxPackets of them and within the resend budgets; anything else is
// only logged (debug).
void rtp_server_handle_control(rtp_server *server, std::span<const uint8_t> datagram, const char *ip,
                               uint16_t port, PacketSink sink, void *ctx) noexcept;

// Packets the resend budgets allow a request of `count` packets now (at
// `now_usec` of a monotonic clock), taken from the budget it draws on.
uint16_t take_resend_budget(rtp_server *server, uint16_t count, uint64_t now_usec) noexcept;

// Test hook: senders created after this start their sequence numbers at
// `first` instead of a number taken from the clock (negative: the clock
// again). For tests that stream across the wrap.
void set_first_sequence_number_for_tests(int32_t first) noexcept;

// The end of a source: sends the samples still carried over (fewer than one
// packet) as one last packet, completed with silence, to ip:port. Returns 0
// when a packet was sent, 1 when nothing was carried.
uint32_t rtp_server_send_remainder(rtp_server *server, const char *ip, uint16_t port) noexcept;

// Forgets the carried-over samples and the packets built ahead: the source
// has moved (a new source, a rewind, a seek), so they no longer continue
// what comes next. Returns the samples forgotten (PCM of the packets built
// ahead and the carried ones), which the source had delivered but which
// were never sent.
uint64_t rtp_server_drop_remainder(rtp_server *server) noexcept;

// Samples delivered to the sender but not sent yet: the packets built ahead
// and the carried-over samples.
uint64_t rtp_server_unsent_samples(rtp_server *server) noexcept;

// Packets that rtp_server_prepare may still build.
uint32_t rtp_server_prepare_room(rtp_server *server) noexcept;

// Builds packets ahead of their send: cuts the carried samples and `count`
// new ones into packets of 704 samples (encoded and sealed in the sender's
// mode, header left for the send) while there is room, and carries what is
// left when it is less than one packet. Returns the samples taken (fewer
// than `count` only when the room ran out).
//
// Meant for several senders fed from one source too (a group): the same
// PCM handed to each sender's prepare, in the same order, gives each its
// own key, numbers and ring. A group would encode each block once and copy
// the frame to every sender that takes ALAC (encode_audio_payload is the
// shared stage, seal_audio_payload the per-sender one).
uint64_t rtp_server_prepare(rtp_server *server, const uint8_t *pcm, uint64_t count) noexcept;

// Sends up to `max` of the packets built ahead to ip:port (the speaker's
// audio port) with one sendmmsg: each gets its sequence number and
// timestamp now, the first the marker bit when bit 0 of `first` is set, and
// joins the backlog. Returns the packets that joined the backlog (sent or
// not: a failed send leaves them to resend requests).
uint32_t rtp_server_send_prepared(rtp_server *server, const char *ip, uint16_t port, uint32_t max,
                                  int first) noexcept;

// The sender's mode (its encoder when ALAC is on) and key (its cipher when
// AES is on), as the packet functions take them.
AudioEncoding rtp_server_encoding(rtp_server *server) noexcept;
AudioKey rtp_server_key(rtp_server *server) noexcept;

// Milliseconds for which the speaker's audio port has refused datagrams by
// `now_ms` (monotonic_us() / 1000), or 0 when it has not lately (see
// kRtpRefusedMs).
uint64_t rtp_server_refused_for_ms(rtp_server *server, uint64_t now_ms) noexcept;

} // namespace zel
