// Audio sender: packetises the pump's PCM, sends and keeps the packets for
// retransmission, answers resend requests and builds sync packets.
#include "rtp/rtp_server.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>

#include "rtp/rtp_time.h"
#include "rtp/udp.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/speaker.h"
#include "runtime/thread.h"

namespace zel {
namespace {

constexpr uint8_t kResendRequestType = 0x55;

std::atomic<int32_t> g_first_sequence_for_tests{-1};

uint32_t load_relaxed(const uint32_t &field) noexcept {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(field)).load(std::memory_order_relaxed);
}

AudioFormatDescription pcm_input_description() noexcept {
  return {double{kStreamSampleRate}, kFormatLinearPcm,     12, kStreamBytesPerFrame, 1, kStreamBytesPerFrame,
          kStreamChannels,           kStreamBitsPerSample, 0};
}

AudioFormatDescription alac_output_description() noexcept {
  return {
      double{kStreamSampleRate}, kFormatAppleLossless, 1, 0, kRtpFramesPerPacket, 0, kStreamChannels, 0, 0};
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
  const int32_t forced = g_first_sequence_for_tests.load(std::memory_order_relaxed);
  server->next_sequence_number =
      forced >= 0 ? static_cast<uint32_t>(forced) & 0xFFFFu : GetTickCount() & 0x1FFF;
  server->next_timestamp = GetTickCount() % 100000000u;
}

void destroy(rtp_server *server) noexcept {
  zel_udp_release(server->udp); // stops the receive thread first: no resend runs after
  zel_speaker_release(server->speaker);
  zel_mutex_release(server->send_mutex);
  zel_mutex_release(server->backlog_mutex);
  zel_free(server->backlog);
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

uint64_t monotonic_usec() noexcept {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Copies a packet into its slot; the pump holds the backlog only for this.
void keep_in_backlog(rtp_server *server, const uint8_t *packet, uint32_t size) noexcept {
  const auto seq = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
  MutexLock lock(server->backlog_mutex);
  RtpBacklog &b = *server->backlog;
  RtpBacklogSlot &slot = b.slots[seq % kRtpBacklogSlots];
  std::memcpy(slot.bytes, packet, size);
  slot.seq = seq;
  slot.size = static_cast<uint16_t>(size);
  // Numbers skipped by a failed build count as held and are found empty.
  const uint32_t ahead = static_cast<uint16_t>(seq - b.newest);
  b.span = b.span == 0 ? 1 : std::min(b.span + ahead, kRtpBacklogPackets);
  b.newest = seq;
}

// Copies the packet numbered `seq` out of the backlog into `out`; its size,
// or 0 when it is not held (too old, not yet sent, or never built).
uint32_t copy_from_backlog(rtp_server *server, uint16_t seq, uint8_t *out) noexcept {
  MutexLock lock(server->backlog_mutex);
  const RtpBacklog &b = *server->backlog;
  const RtpBacklogSlot &slot = b.slots[seq % kRtpBacklogSlots];
  if (static_cast<uint16_t>(b.newest - seq) >= b.span || slot.size == 0 || slot.seq != seq) return 0;
  std::memcpy(out, slot.bytes, slot.size);
  return slot.size;
}

// What one call of the pump is doing: where its packets go, whether the
// first one is marked, how many were built and whether sends still work.
struct PumpCall {
  const char *ip;
  uint16_t port;
  int first;
  uint32_t built = 0;
  bool sending = true;
};

// Builds one packet from 704 samples, keeps it and sends it. After a failed
// send the call sends no more; its packets wait in the backlog for a resend
// request.
void send_block(rtp_server *server, PumpCall &call, const uint8_t *pcm) noexcept {
  uint8_t packet[kRtpMaxPacketBytes];
  const uint32_t size = build_packet_into(server, pcm, kRtpPcmBytesPerPacket, packet, sizeof packet);
  if (size == 0) return; // its number stays unused
  if (call.built++ == 0 && (call.first & 1)) packet[1] |= 0x80;
  keep_in_backlog(server, packet, size);
  if (call.sending && zel_udp_send_to(server->udp, call.ip, call.port, packet, size) < 1)
    call.sending = false;
}

// Cuts the carried samples and the new ones into packets, sends and keeps
// them, and keeps what is left (fewer than 704 samples) for the next call.
void send_samples(rtp_server *server, PumpCall &call, const uint8_t *pcm, uint64_t count) noexcept {
  uint64_t used = 0;
  if (server->carry_count > 0) {
    used = kRtpSamplesPerPacket - static_cast<uint64_t>(server->carry_count);
    std::memcpy(server->carry_pos, pcm, used * 2);
    send_block(server, call, server->carry);
  }
  for (; count - used >= kRtpSamplesPerPacket; used += kRtpSamplesPerPacket)
    send_block(server, call, pcm + used * 2);
  const uint64_t rest = count - used;
  std::memcpy(server->carry, pcm + used * 2, rest * 2);
  server->carry_pos = server->carry + rest * 2;
  server->carry_count = static_cast<int16_t>(rest);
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

// Sends the held packets numbered first to first + count - 1, modulo 65,536,
// each copied out under the backlog mutex and sent after it is released.
void resend_range(rtp_server *server, const char *ip, uint16_t first, uint32_t count, PacketSink sink,
                  void *ctx) noexcept {
  ZEL_LOGD("resend %d-%d to %s\n", static_cast<int>(first), static_cast<int>(first + count - 1) & 0xFFFF, ip);
  uint8_t packet[kRtpMaxPacketBytes];
  bool all_found = true;
  for (uint32_t i = 0; i < count; ++i) {
    const auto seq = static_cast<uint16_t>(first + i);
    const uint32_t size = copy_from_backlog(server, seq, packet);
    if (size != 0) {
      sink(ctx, packet, size);
    } else if (all_found) {
      all_found = false;
      ZEL_LOGD("not found %d\n", static_cast<int>(seq));
    }
  }
}

uint16_t take_from(ResendBudget &budget, uint32_t burst, uint16_t count, uint64_t now) noexcept {
  constexpr uint64_t kMicro = 1000000;
  const uint64_t full = uint64_t{burst} * kMicro;
  if (budget.last_usec == 0 || now < budget.last_usec) {
    budget.micro_packets = full;
  } else {
    // Capped so that the product cannot overflow; a full budget is reached long before.
    const uint64_t elapsed = std::min(now - budget.last_usec, full);
    budget.micro_packets = std::min(full, budget.micro_packets + elapsed * kResendPacketsPerSecond);
  }
  budget.last_usec = now;
  const auto allowed = static_cast<uint16_t>(std::min<uint64_t>(count, budget.micro_packets / kMicro));
  budget.micro_packets -= uint64_t{allowed} * kMicro;
  return allowed;
}

int control_listener(zel_udp *, void *data, const uint8_t *bytes, int length, const char *ip, int port) {
  if (length <= 0) return 0;
  rtp_server_handle_control(static_cast<rtp_server *>(data), {bytes, static_cast<size_t>(length)}, ip,
                            static_cast<uint16_t>(port), nullptr, nullptr);
  return 0;
}

} // namespace

bool parse_resend_request(std::span<const uint8_t> datagram, ResendRequest *out) noexcept {
  if (datagram.size() < 8 || (datagram[1] & 0x7F) != kResendRequestType) return false;
  out->first = static_cast<uint16_t>(datagram[4] << 8 | datagram[5]);
  out->count = static_cast<uint16_t>(datagram[6] << 8 | datagram[7]);
  return true;
}

uint16_t take_resend_budget(rtp_server *server, uint16_t count, uint64_t now_usec) noexcept {
  if (count <= kResendShortRequest)
    return take_from(server->resend_short, kResendShortBurstPackets, count, now_usec);
  return take_from(server->resend_long, kResendLongBurstPackets, count, now_usec);
}

void rtp_server_handle_control(rtp_server *server, std::span<const uint8_t> datagram, const char *ip,
                               uint16_t port, PacketSink sink, void *ctx) noexcept {
  ZEL_LOGD("rtp_server read: %d\n", static_cast<int>(datagram.size()));
  ResendRequest req{};
  if (!server || !ip || !parse_resend_request(datagram, &req)) return;
  // Only the speaker may ask: resending to whoever asks would let any host
  // aim packets at an address of its choice. Its control port, once known,
  // narrows that further (a forged source address still gets through, so
  // the budgets below bound what any request can cost).
  const uint16_t ctrl_port = zel_speaker_get_ctrl_port(server->speaker);
  if (std::strcmp(ip, zel_speaker_get_ip(server->speaker)) != 0 || (ctrl_port != 0 && port != ctrl_port)) {
    ZEL_LOGD("resend request from %s:%d ignored\n", ip, static_cast<int>(port));
    return;
  }
  const uint16_t wanted = std::min(req.count, kResendMaxPackets);
  const uint16_t allowed = take_resend_budget(server, wanted, monotonic_usec());
  if (allowed < req.count)
    ZEL_LOGD("resend request for %d packets cut to %d\n", static_cast<int>(req.count),
             static_cast<int>(allowed));
  if (allowed == 0) return;
  EndpointSink endpoint{server, ip, zel_speaker_get_server_port(server->speaker)};
  if (!sink) {
    sink = send_through_endpoint;
    ctx = &endpoint;
  }
  resend_range(server, ip, req.first, allowed, sink, ctx);
}

void set_first_sequence_number_for_tests(int32_t first) noexcept {
  g_first_sequence_for_tests.store(first, std::memory_order_relaxed);
}

} // namespace zel

namespace zel {

uint32_t rtp_server_send_remainder(rtp_server *server, const char *ip, uint16_t port) noexcept {
  if (!server) return ZEL_RTP_NOTHING_SENT;
  MutexLock lock(server->send_mutex);
  if (server->carry_count <= 0) return ZEL_RTP_NOTHING_SENT;
  const uint8_t silence[kRtpPcmBytesPerPacket] = {};
  const uint32_t missing = kRtpSamplesPerPacket - static_cast<uint32_t>(server->carry_count);
  PumpCall call{ip, port, 0};
  send_samples(server, call, silence, missing);
  return call.built ? ZEL_RTP_OK : ZEL_RTP_NOTHING_SENT;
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
  server->backlog = static_cast<zel::RtpBacklog *>(zel::zel_calloc(sizeof(zel::RtpBacklog)));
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
  if (!server) return ZEL_RTP_ERR_NO_SERVER;
  if (zel_udp_is_running(server->udp)) return ZEL_RTP_ERR_RUNNING;
  return zel_udp_start(server->udp);
}

uint32_t rtp_server_stop(rtp_server *server) noexcept {
  if (!server || !zel_udp_is_running(server->udp)) return ZEL_RTP_ERR_NOT_RUNNING;
  zel_udp_stop(server->udp);
  return ZEL_RTP_OK;
}

uint16_t rtp_server_get_port(const rtp_server *server) noexcept {
  return server ? zel_udp_get_port(server->udp) : 0;
}

uint32_t rtp_server_send_chunk(rtp_server *server, const char *ip, uint16_t port, const uint8_t *pcm,
                               uint32_t count, int first) noexcept {
  if (!server || !pcm || count == 0) return ZEL_RTP_NOTHING_SENT;
  zel::MutexLock lock(server->send_mutex);
  if (static_cast<uint64_t>(server->carry_count) + count < zel::kRtpSamplesPerPacket) {
    std::memcpy(server->carry_pos, pcm, static_cast<size_t>(count) * 2);
    server->carry_pos += static_cast<size_t>(count) * 2;
    server->carry_count = static_cast<int16_t>(server->carry_count + count);
    return ZEL_RTP_NOTHING_SENT;
  }
  zel::PumpCall call{ip, port, first};
  zel::send_samples(server, call, pcm, count);
  return call.built ? ZEL_RTP_OK : ZEL_RTP_NOTHING_SENT;
}

uint32_t rtp_server_send_sync(rtp_server *server, const char *ip, uint16_t port, int first) noexcept {
  if (!server) return ZEL_RTP_OK;
  uint32_t now[2];
  get_rtptime_be(now);
  uint8_t packet[zel::kRtpSyncPacketBytes];
  zel::build_sync_packet(zel::load_relaxed(server->next_timestamp),
                         zel_speaker_get_sample_rate(server->speaker), first, now, packet);
  zel_udp_send_to(server->udp, ip, port, packet, sizeof packet);
  return ZEL_RTP_OK;
}

uint32_t rtp_server_resend(rtp_server *server, const char *ip, uint16_t port, uint16_t first,
                           uint16_t count) noexcept {
  if (!server || !ip) return ZEL_RTP_OK;
  zel::EndpointSink endpoint{server, ip, port};
  zel::resend_range(server, ip, first, count, zel::send_through_endpoint, &endpoint);
  return ZEL_RTP_OK;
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
