// Audio sender: packetises the pump's PCM, sends and keeps the packets for
// retransmission, answers resend requests and builds sync packets.
#include "rtp/rtp_server.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "rtp/rtp_time.h"
#include "rtp/udp.h"
#include "runtime/dlist.h"
#include "runtime/memory.h"
#include "runtime/speaker.h"
#include "runtime/thread.h"

namespace zel {
namespace {

constexpr uint8_t kResendRequestType = 0x55;
constexpr uint16_t kSyncSequenceNumber = 7;

int32_t release_packet(void *data, void *) {
  rtp_data_packet_release(static_cast<rtp_data_packet *>(data));
  return 0;
}

Ref<dlist> new_packet_list() noexcept {
  Ref<dlist> list = Ref<dlist>::adopt(dlist_new());
  if (list) dlist_set_release_func(list.get(), release_packet, nullptr);
  return list;
}

void put_be32(uint8_t *p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t load_relaxed(const uint32_t &field) noexcept {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(field)).load(std::memory_order_relaxed);
}

AudioFormatDescription pcm_input_description() noexcept {
  return {44100.0, kFormatLinearPcm, 12, 4, 1, 4, 2, 16, 0};
}

AudioFormatDescription alac_output_description() noexcept {
  return {44100.0, kFormatAppleLossless, 1, 0, kRtpFramesPerPacket, 0, 2, 0, 0};
}

bool make_key(rtp_server *server) noexcept {
  if (RAND_bytes(server->aes_key, sizeof server->aes_key) != 1 ||
      RAND_bytes(server->aes_iv, sizeof server->aes_iv) != 1)
    return false;
  server->aes_ctx = EVP_CIPHER_CTX_new();
  return server->aes_ctx &&
         EVP_EncryptInit_ex(server->aes_ctx, EVP_aes_128_cbc(), nullptr, server->aes_key, server->aes_iv) ==
             1 &&
         EVP_CIPHER_CTX_set_padding(server->aes_ctx, 0) == 1;
}

bool make_encoder(rtp_server *server) noexcept {
  try {
    server->encoder = new (std::nothrow) AlacEncoder();
  } catch (...) {
    server->encoder = nullptr;
  }
  if (!server->encoder) return false;
  server->encoder->SetFrameSize(kRtpFramesPerPacket);
  server->encoder->SetFastMode(false);
  server->encoder->InitializeEncoder(server->output_desc);
  // Room for the largest frame and the padding up to the next AES block.
  const uint32_t size = std::max(kRtpEncoderBufferBytes, server->encoder->MaxOutputBytes()) + 16;
  server->encoder_output = static_cast<uint8_t *>(zel_calloc(size));
  server->encoder_output_size = server->encoder_output ? size : 0;
  return server->encoder_output != nullptr;
}

// Starting points of a new sender: sequence numbers and timestamps of
// different senders should not line up.
void seed_counters(rtp_server *server) noexcept {
  server->next_sequence_number = GetTickCount() & 0x1FFF;
  server->next_timestamp = GetTickCount() % 100000000u;
}

void destroy(rtp_server *server) noexcept {
  zel_udp_release(server->udp); // stops the receive thread first: no resend runs after
  zel_speaker_release(server->speaker);
  zel_mutex_release(server->send_mutex);
  zel_mutex_release(server->backlog_mutex);
  dlist_release(server->backlog);
  if (server->encoder) {
    server->encoder->Finish();
    delete server->encoder;
  }
  zel_free(server->encoder_output);
  EVP_CIPHER_CTX_free(server->aes_ctx);
  OPENSSL_cleanse(server->aes_key, sizeof server->aes_key);
  OPENSSL_cleanse(server->aes_iv, sizeof server->aes_iv);
  zel_free(server);
}

void add_packet(rtp_server *server, dlist *list, const uint8_t *pcm) noexcept {
  rtp_data_packet *packet = create_packet(server, pcm, kRtpPcmBytesPerPacket);
  if (packet && dlist_add_tail(list, packet) != 0) rtp_data_packet_release(packet);
}

// Cuts the carried samples and the new ones into packets appended to `list`
// and keeps what is left (fewer than 704 samples) for the next call.
void build_packets(rtp_server *server, dlist *list, const uint8_t *pcm, uint64_t count) noexcept {
  uint64_t used = 0;
  if (server->carry_count > 0) {
    used = kRtpSamplesPerPacket - static_cast<uint64_t>(server->carry_count);
    std::memcpy(server->carry_pos, pcm, used * 2);
    add_packet(server, list, server->carry);
  }
  for (; count - used >= kRtpSamplesPerPacket; used += kRtpSamplesPerPacket)
    add_packet(server, list, pcm + used * 2);
  const uint64_t rest = count - used;
  std::memcpy(server->carry, pcm + used * 2, rest * 2);
  server->carry_pos = server->carry + rest * 2;
  server->carry_count = static_cast<int16_t>(rest);
}

void send_packets(rtp_server *server, dlist *list, const char *ip, uint16_t port, int first) noexcept {
  bool first_packet = true;
  for (dlist_node *n = list->head; n; n = n->next) {
    auto *packet = static_cast<rtp_data_packet *>(n->data);
    rtp_data_packet_set_marker(packet, first_packet && (first & 1));
    first_packet = false;
    // After a failed send the rest waits in the backlog for a resend request.
    if (zel_udp_send_to(server->udp, ip, port, packet->data, packet->size) < 1) break;
  }
}

void keep_in_backlog(rtp_server *server, dlist *list) noexcept {
  MutexLock lock(server->backlog_mutex);
  for (dlist_node *n = list->head; n; n = n->next) {
    rtp_data_packet *packet = rtp_data_packet_clone(static_cast<rtp_data_packet *>(n->data));
    if (dlist_add_tail(server->backlog, packet) != 0) rtp_data_packet_release(packet);
  }
  while (dlist_get_count(server->backlog) > kRtpBacklogPackets)
    dlist_remove_head(server->backlog);
}

struct EndpointSink {
  rtp_server *server;
  const char *ip;
  uint16_t port;
};

void send_through_endpoint(void *ctx, const uint8_t *bytes, uint32_t size) {
  auto *s = static_cast<EndpointSink *>(ctx);
  zel_udp_send_to(s->server->udp, s->ip, s->port, bytes, size);
}

// Sends the held packets numbered first to first + count - 1, oldest first.
// Numbers are compared without wrap, so a range never reaches past 65,535.
void resend_walk(rtp_server *server, const char *ip, uint16_t first, uint16_t count, PacketSink sink,
                 void *ctx) noexcept {
  const uint32_t end = static_cast<uint32_t>(first) + count;
  std::printf("resend %d-%d to %s\n", static_cast<int>(first), static_cast<int>(end) - 1, ip);
  MutexLock lock(server->backlog_mutex);
  for (dlist_node *n = server->backlog->head; n; n = n->next) {
    auto *packet = static_cast<const rtp_data_packet *>(n->data);
    const uint16_t seq = rtp_data_packet_get_sequence_number(packet);
    if (seq < first) continue;
    if (seq >= end) {
      std::printf("not found %d\n", static_cast<int>(first));
      break;
    }
    sink(ctx, packet->data, packet->size);
  }
}

int control_listener(zel_udp *, void *data, const uint8_t *bytes, int length, const char *ip, int) {
  if (length <= 0) return 0;
  rtp_server_handle_control(static_cast<rtp_server *>(data), {bytes, static_cast<size_t>(length)}, ip,
                            nullptr, nullptr);
  return 0;
}

} // namespace

bool parse_resend_request(std::span<const uint8_t> datagram, ResendRequest *out) noexcept {
  if (datagram.size() < 8 || (datagram[1] & 0x7F) != kResendRequestType) return false;
  out->first = static_cast<uint16_t>(datagram[4] << 8 | datagram[5]);
  out->count = static_cast<uint16_t>(datagram[6] << 8 | datagram[7]);
  return true;
}

void rtp_server_handle_control(rtp_server *server, std::span<const uint8_t> datagram, const char *ip,
                               PacketSink sink, void *ctx) noexcept {
  std::printf("rtp_server read: %d\n", static_cast<int>(datagram.size()));
  ResendRequest req{};
  if (!server || !ip || !parse_resend_request(datagram, &req)) return;
  // Only the speaker may ask: resending to whoever asks would let any host
  // aim up to a thousand packets at an address of its choice.
  if (std::strcmp(ip, zel_speaker_get_ip(server->speaker)) != 0) return;
  EndpointSink endpoint{server, ip, zel_speaker_get_server_port(server->speaker)};
  if (!sink) {
    sink = send_through_endpoint;
    ctx = &endpoint;
  }
  resend_walk(server, ip, req.first, req.count, sink, ctx);
}

void build_sync_packet(uint32_t next_timestamp, uint32_t sample_rate, int first, const uint32_t ntp_be[2],
                       uint8_t out[kRtpSyncPacketBytes]) noexcept {
  out[0] = (first & 1) ? 0x90 : 0x80;
  out[1] = 0xD4;
  out[2] = 0;
  out[3] = kSyncSequenceNumber;
  put_be32(out + 4, next_timestamp - kRtpFramesPerPacket - sample_rate);
  std::memcpy(out + 8, ntp_be, 8);
  put_be32(out + 16, next_timestamp);
}

} // namespace zel

namespace zel {

namespace {

// Cuts the carried and the new samples into packets, sends them and keeps
// them in the backlog; the send mutex is held. `list` receives the packets so
// that the caller drops them after the mutexes are free. 0 when at least one
// packet was built.
uint32_t send_locked(rtp_server *server, Ref<dlist> &list, const uint8_t *pcm, uint64_t count, const char *ip,
                     uint16_t port, int first) noexcept {
  list = new_packet_list();
  if (!list) return 1;
  build_packets(server, list.get(), pcm, count);
  if (dlist_is_empty(list.get())) return 1;
  send_packets(server, list.get(), ip, port, first);
  keep_in_backlog(server, list.get());
  return 0;
}

} // namespace

uint32_t rtp_server_send_remainder(rtp_server *server, const char *ip, uint16_t port) noexcept {
  if (!server) return 1;
  Ref<dlist> list; // dropped after both mutexes are free
  MutexLock lock(server->send_mutex);
  if (server->carry_count <= 0) return 1;
  const uint8_t silence[kRtpPcmBytesPerPacket] = {};
  uint32_t missing = kRtpSamplesPerPacket - static_cast<uint32_t>(server->carry_count);
  return send_locked(server, list, silence, missing, ip, port, 0);
}

void rtp_server_drop_remainder(rtp_server *server) noexcept {
  if (!server) return;
  MutexLock lock(server->send_mutex);
  server->carry_count = 0;
  server->carry_pos = server->carry;
}

} // namespace zel

extern "C" {

rtp_server *rtp_server_new(zel_speaker *speaker) noexcept {
  auto *server = static_cast<rtp_server *>(zel::zel_calloc(sizeof(rtp_server)));
  if (!server) return nullptr;
  server->ref_count = 1;
  server->speaker = zel_speaker_clone(speaker);
  server->udp = zel_udp_new(0);
  if (server->udp) zel_udp_set_read_listener(server->udp, zel::control_listener, server);
  const bool keyed = zel::make_key(server);
  zel::seed_counters(server);
  server->carry_pos = server->carry;
  server->send_mutex = zel_mutex_new();
  server->backlog = zel::new_packet_list().release();
  server->backlog_mutex = zel_mutex_new();
  server->input_desc = zel::pcm_input_description();
  server->output_desc = zel::alac_output_description();
  if (!speaker || !server->udp || !keyed || !server->send_mutex || !server->backlog ||
      !server->backlog_mutex || !zel::make_encoder(server)) {
    zel::destroy(server);
    return nullptr;
  }
  return server;
}

rtp_server *rtp_server_clone(rtp_server *server) noexcept {
  if (server) zel::ref_acquire(server->ref_count);
  return server;
}

void rtp_server_release(rtp_server *server) noexcept {
  if (server && zel::ref_drop(server->ref_count)) zel::destroy(server);
}

void rtp_server_set_alac_encode(rtp_server *server, int flag) noexcept {
  if (server) std::atomic_ref<uint8_t>(server->alac_encode).store(flag & 1, std::memory_order_relaxed);
}

void rtp_server_set_aes_encrypt(rtp_server *server, int flag) noexcept {
  if (server) std::atomic_ref<uint8_t>(server->aes_encrypt).store(flag & 1, std::memory_order_relaxed);
}

uint32_t rtp_server_start(rtp_server *server) noexcept {
  if (!server) return 6;
  if (zel_udp_is_running(server->udp)) return 14;
  return zel_udp_start(server->udp);
}

uint32_t rtp_server_stop(rtp_server *server) noexcept {
  if (!server || !zel_udp_is_running(server->udp)) return 15;
  zel_udp_stop(server->udp);
  return 0;
}

uint16_t rtp_server_get_port(const rtp_server *server) noexcept {
  return server ? zel_udp_get_port(server->udp) : 0;
}

uint32_t rtp_server_send_chunk(rtp_server *server, const char *ip, uint16_t port, const uint8_t *pcm,
                               uint32_t count, int first) noexcept {
  if (!server || !pcm || count == 0) return 1;
  zel::Ref<dlist> list; // dropped after both mutexes are free
  zel::MutexLock lock(server->send_mutex);
  if (static_cast<uint64_t>(server->carry_count) + count < zel::kRtpSamplesPerPacket) {
    std::memcpy(server->carry_pos, pcm, static_cast<size_t>(count) * 2);
    server->carry_pos += static_cast<size_t>(count) * 2;
    server->carry_count = static_cast<int16_t>(server->carry_count + count);
    return 1;
  }
  return zel::send_locked(server, list, pcm, count, ip, port, first);
}

uint32_t rtp_server_send_sync(rtp_server *server, const char *ip, uint16_t port, int first) noexcept {
  if (!server) return 0;
  uint32_t now[2];
  get_rtptime_be(now);
  uint8_t packet[zel::kRtpSyncPacketBytes];
  zel::build_sync_packet(zel::load_relaxed(server->next_timestamp),
                         zel_speaker_get_sample_rate(server->speaker), first, now, packet);
  zel_udp_send_to(server->udp, ip, port, packet, sizeof packet);
  return 0;
}

uint32_t rtp_server_resend(rtp_server *server, const char *ip, uint16_t port, uint16_t first,
                           uint16_t count) noexcept {
  if (!server || !ip) return 0;
  zel::EndpointSink endpoint{server, ip, port};
  zel::resend_walk(server, ip, first, count, zel::send_through_endpoint, &endpoint);
  return 0;
}

uint16_t rtp_server_get_sequence_number(const rtp_server *server) noexcept {
  return server ? static_cast<uint16_t>(zel::load_relaxed(server->next_sequence_number)) : 0;
}

uint32_t rtp_server_get_timestamp(const rtp_server *server) noexcept {
  return server ? zel::load_relaxed(server->next_timestamp) : 0;
}

const uint8_t *rtp_server_get_aes_key(const rtp_server *server) noexcept {
  return server ? server->aes_key : nullptr;
}

const uint8_t *rtp_server_get_aes_iv(const rtp_server *server) noexcept {
  return server ? server->aes_iv : nullptr;
}

} // extern "C"
