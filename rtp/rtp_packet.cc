// RTP audio packets: the packet record and the builder that turns one block
// of 352 stereo frames into a packet in the sender's mode.
#include "rtp/rtp_packet.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "rtp/rtp_server.h"
#include "runtime/memory.h"

namespace zel {
namespace {

// Builds RTP audio packets from PCM, keeps the reference-counted packet record, and handles the
// resend and sync messages beside them. Audio is encoded first (an ALAC frame or byte-swapped
// PCM), then padded and encrypted in place when there is a key, and the header goes in front
// unencrypted. build_audio_packet takes its numbers from the caller, while create_packet and
// build_packet_into draw them from the server. Those two also use the server's encoder_output as
// scratch space, so builds on one server must not overlap.
constexpr uint32_t kAesBlock = 16;
constexpr uint16_t kSyncSequenceNumber = 7;
constexpr uint8_t kResendRequestType = 0x55;

void put_be16(uint8_t *p, uint16_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t *p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Bytes are widened to unsigned before shifting: as an int, a byte of 0x80 or more moved 24 places
// would run into the sign bit.
uint32_t get_be32(const uint8_t *p) noexcept {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Encrypts `length` bytes (a multiple of 16) in place with AES-128-CBC, each
// packet starting again from the session IV, as receivers decrypt them. With
// whole blocks and no padding, OpenSSL allows input and output to coincide.
bool encrypt_payload(const AudioKey &key, uint8_t *payload, uint32_t length) noexcept {
  if (length == 0) return true;
  int out_len = 0;
  // The null cipher and key keep the ones already set in the context; only the IV is loaded again,
  // which cuts the chain from the previous packet. No final call follows, so the output length
  // must show that the whole input came out.
  return EVP_EncryptInit_ex(key.ctx, nullptr, nullptr, nullptr, key.iv) == 1 &&
         EVP_EncryptUpdate(key.ctx, payload, &out_len, payload, static_cast<int>(length)) == 1 &&
         static_cast<uint32_t>(out_len) == length;
}

// Turns little-endian samples into big-endian ones while copying.
void swap_samples(const uint8_t *in, uint8_t *out, uint32_t byte_count) noexcept {
  // Buffers must not overlap: in place, the first write would destroy the byte the second one
  // reads. An odd last byte has no partner and is copied as it is.
  for (uint32_t i = 0; i + 1 < byte_count; i += 2) {
    out[i] = in[i + 1];
    out[i + 1] = in[i];
  }
  if (byte_count & 1) out[byte_count - 1] = in[byte_count - 1];
}

} // namespace

namespace {

// The next packet's sequence number and timestamp; the sender moves on to
// the following ones whether or not the packet can be made.
AudioHeader take_numbers(rtp_server *server) noexcept {
  // Plain reads followed by atomic stores are not one atomic step, so callers must take turns or
  // two packets could get the same number. The stores serve threads that only look at the
  // counters. The sequence number wraps from 65535 to 0, and the timestamp moves by a full packet
  // whatever the block's length.
  const AudioHeader n{static_cast<uint16_t>(server->next_sequence_number), server->next_timestamp, false};
  std::atomic_ref<uint32_t>(server->next_sequence_number)
      .store((n.seq + 1u) & 0xFFFFu, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(server->next_timestamp)
      .store(n.ts + kRtpFramesPerPacket, std::memory_order_relaxed);
  return n;
}

bool usable(const rtp_server *server, const uint8_t *pcm, uint32_t byte_count) noexcept {
  return server && server->encoder_output && (!byte_count || pcm) && byte_count <= kRtpEncoderBufferBytes;
}

} // namespace

// The space to reserve before encoding, when the final length is still unknown. ALAC may come out
// larger than its input, so the encoder's bound counts too, and rounding up to whole cipher blocks
// leaves room for padding: 1408 stays 1408, 1409 becomes 1424.
uint32_t payload_room(const AudioEncoding &enc, uint32_t byte_count) noexcept {
  const uint32_t bytes = enc.alac ? std::max(byte_count, enc.alac->MaxOutputBytes()) : byte_count;
  return (bytes + kAesBlock - 1) / kAesBlock * kAesBlock;
}

// Takes no capacity: `out` must already have the room that payload_room reports. A result of 0
// means failure in ALAC mode but just an empty block in PCM mode.
uint32_t encode_audio_payload(const AudioEncoding &enc, const uint8_t *pcm, uint32_t byte_count,
                              uint8_t *out) noexcept {
  if (!enc.alac) {
    swap_samples(pcm, out, byte_count);
    return byte_count;
  }
  // Goes in as the PCM size and comes back as the frame's length.
  auto bytes = static_cast<int32_t>(byte_count);
  // The frame's length is what the encoder reports; a failed call leaves 0.
  enc.alac->Encode(*enc.input, *enc.output, pcm, out, &bytes);
  return bytes > 0 ? static_cast<uint32_t>(bytes) : 0;
}

// `length` is both input and result: it comes back cut to the capacity and, with a key, rounded up
// to whole cipher blocks. Without a key the bytes stay as they are. After a failure the payload
// and `length` may already have changed.
bool seal_audio_payload(const AudioKey &key, uint8_t *payload, uint32_t &length, uint32_t capacity) noexcept {
  length = std::min(length, capacity);
  if (!key.ctx) return true;
  const uint32_t room = capacity / kAesBlock * kAesBlock;
  length = std::min(length, room);
  // With length 100 and capacity 1000, room is 992 and padded is 112, so 12 zero bytes are added
  // and encrypted along with the rest.
  const uint32_t padded = std::min((length + kAesBlock - 1) / kAesBlock * kAesBlock, room);
  std::memset(payload + length, 0, padded - length);
  length = padded;
  return encrypt_payload(key, payload, length);
}

uint32_t build_audio_packet(const AudioEncoding &enc, const AudioKey &key, const AudioHeader &header,
                            const uint8_t *pcm, uint32_t byte_count, uint8_t *out,
                            uint32_t capacity) noexcept {
  // The capacity is compared with the header size first, so the subtraction cannot wrap. Checking
  // the worst case here lets the encoder write straight into `out`.
  if (!out || (byte_count && !pcm) || capacity < kRtpHeaderBytes ||
      payload_room(enc, byte_count) > capacity - kRtpHeaderBytes)
    return 0;
  uint8_t *payload = out + kRtpHeaderBytes;
  uint32_t length = encode_audio_payload(enc, pcm, byte_count, payload);
  // An empty PCM block still makes a packet of just a header; in ALAC mode a length of 0 means the
  // encoder failed.
  if ((enc.alac && length == 0) || !seal_audio_payload(key, payload, length, capacity - kRtpHeaderBytes))
    return 0;
  write_rtp_header(out, header.marker, header.seq, header.ts);
  return kRtpHeaderBytes + length;
}

// Writes 12 bytes. 0x80 is RTP version 2 with no padding, extension or contributing sources; the
// second byte holds the marker in its top bit above the 7-bit payload type.
void write_rtp_header(uint8_t *out, bool marker, uint16_t seq, uint32_t ts) noexcept {
  out[0] = 0x80;
  out[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | kRtpAudioPayloadType);
  put_be16(out + 2, seq);
  put_be32(out + 4, ts);
  put_be32(out + 8, kRtpAudioSsrc);
}

// Seals in place, then copies into a new record, so the caller keeps its buffer. Numbers are taken
// even when sealing fails: the lost packet shows up as a gap and later timestamps stay in step
// with the audio. Null also when the record cannot be allocated.
rtp_data_packet *finish_packet(rtp_server *server, uint8_t *payload, uint32_t length,
                               uint32_t capacity) noexcept {
  const bool ok = seal_audio_payload(rtp_server_key(server), payload, length, capacity);
  const AudioHeader n = take_numbers(server);
  return ok ? rtp_data_packet_new(kRtpAudioPayloadType, 0, n.seq, n.ts, kRtpAudioSsrc, length, payload)
            : nullptr;
}

uint32_t build_packet_into(rtp_server *server, const uint8_t *pcm, uint32_t byte_count, uint8_t *out,
                           uint32_t capacity) noexcept {
  // A refusal here uses up no numbers; any later one does.
  if (!usable(server, pcm, byte_count) || !out) return 0;
  const AudioEncoding enc = rtp_server_encoding(server);
  // Encoding goes through the server's own buffer, so `out` needs room only for the finished
  // packet and not for the encoder's worst case.
  uint32_t length = encode_audio_payload(enc, pcm, byte_count, server->encoder_output);
  const bool ok =
      seal_audio_payload(rtp_server_key(server), server->encoder_output, length, server->encoder_output_size);
  const AudioHeader n = take_numbers(server);
  if (!ok || capacity < kRtpHeaderBytes || length > capacity - kRtpHeaderBytes) return 0;
  write_rtp_header(out, false, n.seq, n.ts);
  std::memcpy(out + kRtpHeaderBytes, server->encoder_output, length);
  return kRtpHeaderBytes + length;
}

} // namespace zel

extern "C" {

// Copies the payload and returns a record with one reference, owned by the caller. Null when the
// total size would overflow, a nonempty payload has no pointer, or memory runs out.
rtp_data_packet *rtp_data_packet_new(uint8_t payload_type, int marker, uint16_t sequence_number,
                                     uint32_t timestamp, uint32_t ssrc, uint32_t payload_length,
                                     const uint8_t *payload) noexcept {
  if (payload_length > UINT32_MAX - zel::kRtpHeaderBytes || (payload_length && !payload)) return nullptr;
  auto *packet = static_cast<rtp_data_packet *>(zel::zel_calloc(sizeof(rtp_data_packet)));
  if (!packet) return nullptr;
  packet->size = zel::kRtpHeaderBytes + payload_length;
  packet->data = static_cast<uint8_t *>(zel_malloc(packet->size));
  if (!packet->data) {
    zel_free(packet);
    return nullptr;
  }
  packet->ref_count = 1;
  uint8_t *d = packet->data;
  d[0] = 0x80;
  d[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F));
  zel::put_be16(d + 2, sequence_number);
  zel::put_be32(d + 4, timestamp);
  zel::put_be32(d + 8, ssrc);
  if (payload_length) std::memcpy(d + zel::kRtpHeaderBytes, payload, payload_length);
  return packet;
}

// Shares the record instead of copying it: a marker, timestamp or SSRC set through one holder is
// seen by the others. Each clone needs its own release.
rtp_data_packet *rtp_data_packet_clone(rtp_data_packet *packet) noexcept {
  if (packet) zel::ref_acquire(packet->ref_count);
  return packet;
}

void rtp_data_packet_release(rtp_data_packet *packet) noexcept {
  if (!packet || !zel::ref_drop(packet->ref_count)) return;
  // The buffer goes first, since its pointer is read from the record.
  zel_free(packet->data);
  zel_free(packet);
}

// Unlike clone and release, the accessors from here on do not check for null.
int rtp_data_packet_get_marker(const rtp_data_packet *packet) noexcept {
  return packet->data[1] >> 7;
}

// Changes the top bit only, because the payload type shares this byte.
void rtp_data_packet_set_marker(rtp_data_packet *packet, int flag) noexcept {
  packet->data[1] = static_cast<uint8_t>(flag ? packet->data[1] | 0x80 : packet->data[1] & 0x7F);
}

uint8_t rtp_data_packet_get_payload_type(const rtp_data_packet *packet) noexcept {
  return packet->data[1] & 0x7F;
}

uint16_t rtp_data_packet_get_sequence_number(const rtp_data_packet *packet) noexcept {
  return static_cast<uint16_t>(packet->data[2] << 8 | packet->data[3]);
}

uint32_t rtp_data_packet_get_timestamp(const rtp_data_packet *packet) noexcept {
  return zel::get_be32(packet->data + 4);
}

void rtp_data_packet_set_timestamp(rtp_data_packet *packet, uint32_t timestamp) noexcept {
  zel::put_be32(packet->data + 4, timestamp);
}

uint32_t rtp_data_packet_get_ssrc(const rtp_data_packet *packet) noexcept {
  return zel::get_be32(packet->data + 8);
}

void rtp_data_packet_set_ssrc(rtp_data_packet *packet, uint32_t ssrc) noexcept {
  zel::put_be32(packet->data + 8, ssrc);
}

uint32_t rtp_data_packet_get_size(const rtp_data_packet *packet) noexcept {
  return packet->size;
}

// Points at the header, not the payload, inside the shared buffer; valid until the last reference
// is released.
uint8_t *rtp_data_packet_get_data(const rtp_data_packet *packet) noexcept {
  return packet->data;
}

// Encodes and seals in encoder_output, which the next build overwrites; the returned packet holds
// its own copy.
rtp_data_packet *create_packet(rtp_server *server, const uint8_t *pcm, uint32_t byte_count) noexcept {
  if (!zel::usable(server, pcm, byte_count)) return nullptr;
  const uint32_t length =
      zel::encode_audio_payload(zel::rtp_server_encoding(server), pcm, byte_count, server->encoder_output);
  return zel::finish_packet(server, server->encoder_output, length, server->encoder_output_size);
}

} // extern "C"

namespace zel {

bool parse_resend_request(std::span<const uint8_t> datagram, ResendRequest *out) noexcept {
  // Eight bytes are needed because the last field ends at offset 7. The mask ignores the marker
  // bit, so 0x55 and 0xD5 both match. `out` is left alone on a mismatch.
  if (datagram.size() < 8 || (datagram[1] & 0x7F) != kResendRequestType) return false;
  // Both fields are big-endian: bytes 01 02 00 03 give first 258 and count 3. The count is passed
  // on unchecked and may be 0.
  out->first = static_cast<uint16_t>(datagram[4] << 8 | datagram[5]);
  out->count = static_cast<uint16_t>(datagram[6] << 8 | datagram[7]);
  return true;
}

// Fills 20 bytes. The two NTP words must already be in network order, since they are copied as raw
// bytes.
void build_sync_packet(uint32_t next_timestamp, uint32_t sample_rate, int first, const uint32_t ntp_be[2],
                       uint8_t out[kRtpSyncPacketBytes]) noexcept {
  // Only the lowest bit of `first` counts, so 2 is treated like 0.
  out[0] = (first & 1) ? 0x90 : 0x80;
  out[1] = 0xD4;
  out[2] = 0;
  out[3] = kSyncSequenceNumber;
  // One packet and one second of frames behind the timestamp at offset 16. Near the start of the
  // range the unsigned subtraction wraps, as RTP timestamps do.
  put_be32(out + 4, next_timestamp - kStreamFramesPerPacket - sample_rate);
  std::memcpy(out + 8, ntp_be, 8);
  put_be32(out + 16, next_timestamp);
}

} // namespace zel
