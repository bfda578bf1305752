// RTP audio packets: the reference-counted packet record with accessors for
// its header, and the builder that turns 352 frames of PCM into one packet
// (ALAC frame or big-endian PCM, optionally AES-128-CBC, 12-byte header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <openssl/types.h>

#include "rtp/alac_encoder.h"
#include "runtime/ref.h"
#include "zelcast/export.h"

struct rtp_server;

// One packet exactly as it goes on the wire; the record owns `data`.
struct rtp_data_packet {
  uint32_t ref_count;
  uint32_t size; // 12 + payload length
  uint8_t *data;
};

ZEL_EXTERN_C_BEGIN

// New packet with count 1: header 0x80, marker bit and payload type (& 0x7F),
// the three numbers big-endian, then a copy of `payload_length` bytes of
// `payload` (which may be null when the length is 0). Null when memory fails.
ZEL_EXPORT rtp_data_packet *rtp_data_packet_new(uint8_t payload_type, int marker, uint16_t sequence_number,
                                                uint32_t timestamp, uint32_t ssrc, uint32_t payload_length,
                                                const uint8_t *payload) ZEL_NOEXCEPT;
ZEL_EXPORT rtp_data_packet *rtp_data_packet_clone(rtp_data_packet *packet) ZEL_NOEXCEPT;
// The last release frees the buffer and the record. Null does nothing.
ZEL_EXPORT void rtp_data_packet_release(rtp_data_packet *packet) ZEL_NOEXCEPT;

// Header accessors; none checks its argument. Numbers are in host order.
ZEL_EXPORT int rtp_data_packet_get_marker(const rtp_data_packet *packet) ZEL_NOEXCEPT;
ZEL_EXPORT void rtp_data_packet_set_marker(rtp_data_packet *packet, int flag) ZEL_NOEXCEPT;
ZEL_EXPORT uint8_t rtp_data_packet_get_payload_type(const rtp_data_packet *packet) ZEL_NOEXCEPT;
ZEL_EXPORT uint16_t rtp_data_packet_get_sequence_number(const rtp_data_packet *packet) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t rtp_data_packet_get_timestamp(const rtp_data_packet *packet) ZEL_NOEXCEPT;
ZEL_EXPORT void rtp_data_packet_set_timestamp(rtp_data_packet *packet, uint32_t timestamp) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t rtp_data_packet_get_ssrc(const rtp_data_packet *packet) ZEL_NOEXCEPT;
ZEL_EXPORT void rtp_data_packet_set_ssrc(rtp_data_packet *packet, uint32_t ssrc) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t rtp_data_packet_get_size(const rtp_data_packet *packet) ZEL_NOEXCEPT;
// The packet bytes, owned by the record and valid while a reference is held.
ZEL_EXPORT uint8_t *rtp_data_packet_get_data(const rtp_data_packet *packet) ZEL_NOEXCEPT;

// Builds the next packet of `server` (a thin caller of build_audio_packet's
// stages with the sender's numbers, mode and key) from `byte_count` bytes of interleaved
// little-endian 16-bit stereo PCM (the sender passes 1,408: 352 frames), in
// the sender's mode (ALAC or big-endian PCM, AES when enabled), with the
// sender's next sequence number and timestamp, which it then advances by 1
// and 352 (also when memory fails). The PCM is not modified. Returns a new
// packet with count 1 owned by the caller, or null when memory fails or when
// byte_count exceeds 2,816 (then nothing advances). Call with the sender's
// send mutex held.
ZEL_EXPORT rtp_data_packet *create_packet(rtp_server *server, const uint8_t *pcm,
                                          uint32_t byte_count) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END

ZEL_REF_OPS(rtp_data_packet, rtp_data_packet_clone, rtp_data_packet_release);

namespace zel {

inline constexpr uint32_t kRtpHeaderBytes = 12;
inline constexpr uint8_t kRtpAudioPayloadType = 96;
inline constexpr uint32_t kRtpAudioSsrc = 0xDEADBEEF;

// What an audio packet is made with, all passed in; no sender is touched.
// The payload: ALAC frames from `alac` (null: big-endian PCM), with the
// encoder's input and output descriptions.
struct AudioEncoding {
  AlacEncoder *alac;
  const AudioFormatDescription *input;
  const AudioFormatDescription *output;
};
// The key: AES-128-CBC from `iv` for every packet with `ctx` (keyed, no
// padding); a null ctx sends the payload in clear.
struct AudioKey {
  EVP_CIPHER_CTX *ctx;
  const uint8_t *iv;
};
struct AudioHeader {
  uint16_t seq;
  uint32_t ts;
  bool marker;
};

// The payload's first stage, the same for every sender in one mode: the
// ALAC frame or big-endian PCM of `byte_count` PCM bytes into `out` (room for
// payload_room(enc, byte_count) bytes). Its length; 0 when the encoder failed.
uint32_t encode_audio_payload(const AudioEncoding &enc, const uint8_t *pcm, uint32_t byte_count,
                              uint8_t *out) noexcept;
// Bytes the payload of `byte_count` PCM bytes may take, padding included.
uint32_t payload_room(const AudioEncoding &enc, uint32_t byte_count) noexcept;
// The second stage, per sender: pads with zeros to whole AES blocks and
// encrypts in place when the key has a context. `length` is cut to
// `capacity` (rounded down to 16 when encrypting). False when encryption failed.
bool seal_audio_payload(const AudioKey &key, uint8_t *payload, uint32_t &length, uint32_t capacity) noexcept;
// The whole packet into `out` of `capacity` bytes: header, payload, sealed.
// Its size, or 0 when the encoder or the cipher failed or it does not fit.
uint32_t build_audio_packet(const AudioEncoding &enc, const AudioKey &key, const AudioHeader &header,
                            const uint8_t *pcm, uint32_t byte_count, uint8_t *out,
                            uint32_t capacity) noexcept;

// The builder's second half, given the finished (unencrypted) payload in
// `payload`, a buffer of `capacity` bytes: pads with zeros to a multiple of 16
// and encrypts when the sender's encryption flag is set, makes the record and
// advances the sender. `length` is cut to `capacity` rounded down to 16.
rtp_data_packet *finish_packet(rtp_server *server, uint8_t *payload, uint32_t length,
                               uint32_t capacity) noexcept;

// The 12-byte header of an audio packet (version 2, payload type 96, the
// sender's synchronisation source).
void write_rtp_header(uint8_t *out, bool marker, uint16_t seq, uint32_t ts) noexcept;

// What create_packet does, into the caller's `out` of `capacity` bytes
// instead of a new record: no allocation. Returns the packet's size, or 0
// when it could not be made or does not fit (its numbers are used up all the
// same, as with create_packet).
uint32_t build_packet_into(rtp_server *server, const uint8_t *pcm, uint32_t byte_count, uint8_t *out,
                           uint32_t capacity) noexcept;

// A resend request (a control packet from the speaker) asks for `count` packets from `first`. Returns false
// for a datagram shorter than 8 bytes or of another type than 0x55. Bytes in only: the packet it asks for is
// resent as it was first sent.
struct ResendRequest {
  uint16_t first;
  uint16_t count;
};
bool parse_resend_request(std::span<const uint8_t> datagram, ResendRequest *out) noexcept;

inline constexpr size_t kRtpSyncPacketBytes = 20;

// Fills the 20 bytes of a sync packet: the extension bit when bit 0 of
// `first` is set, then the timestamp now playing (`next_timestamp` less one
// packet and the speaker's latency in frames, `sample_rate`), the NTP time
// (big-endian words, copied as they are) and the next timestamp. No sockets,
// no sender: bytes out only.
void build_sync_packet(uint32_t next_timestamp, uint32_t sample_rate, int first, const uint32_t ntp_be[2],
                       uint8_t out[kRtpSyncPacketBytes]) noexcept;

} // namespace zel
