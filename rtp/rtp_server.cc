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

#include <sys/uio.h>

#include "rtp/rtp_time.h"
#include "rtp/udp.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/speaker.h"
#include "runtime/thread.h"

namespace zel {
namespace {

// PCM handed over by the pump is cut into packets that go straight into ring slots just ahead of
// the newest one sent; sending stamps them with number and timestamp and moves them into the
// window that resends may read. Two mutexes divide the work: the send mutex covers the carried
// samples, the packets built ahead and the link, while the backlog mutex covers the window and is
// the inner one when both are held. Resend requests arrive through the endpoint's listener, pass
// the address check and a token bucket, and take only the backlog mutex. The two counters are
// written under the send mutex but read elsewhere without it, hence the atomic accesses.
std::atomic<int32_t> g_first_sequence_for_tests{-1};

// The const_cast is there because std::atomic_ref of C++20 needs a non-const object; the field is
// only loaded, so getters taking a const sender can use it.
uint32_t load_relaxed(const uint32_t &field) noexcept {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(field)).load(std::memory_order_relaxed);
}

AudioFormatDescription pcm_input_description() noexcept {
  return {double{kStreamSampleRate}, kFormatLinearPcm,     12, kStreamBytesPerFrame, 1, kStreamBytesPerFrame,
          kStreamChannels,           kStreamBitsPerSample, 0};
}

// Takes its frame count from the same constant as SetFrameSize in make_encoder; the two must
// agree.
AudioFormatDescription alac_output_description() noexcept {
  return {
      double{kStreamSampleRate}, kFormatAppleLossless, 1, 0, kRtpFramesPerPacket, 0, kStreamChannels, 0, 0};
}

// AES-128-CBC, fetched once for the process and kept, so every session's
// context shares it: no client's teardown frees it (nor its lock) while
// another thread makes a client, and no session pays for a fetch.
const EVP_CIPHER *aes_128_cbc() noexcept {
  // The static is initialised once, even with several threads arriving together. A failed fetch is
  // kept as well, so every later make_key then fails.
  static EVP_CIPHER *const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  return cipher;
}

// Leaves whatever it managed to make in the sender when it fails; destroy cleans up after it.
bool make_key(rtp_server *server) noexcept {
  if (RAND_bytes(server->aes_key, sizeof server->aes_key) != 1 ||
      RAND_bytes(server->aes_iv, sizeof server->aes_iv) != 1)
    return false;
  server->aes_ctx = EVP_CIPHER_CTX_new();
  // The cipher is tested by itself because EVP_EncryptInit_ex takes a null cipher to mean "keep
  // the one already set", not as a missing one. With padding off, only whole 16-byte blocks can be
  // encrypted.
  return server->aes_ctx &&
         aes_128_cbc() &&
         EVP_EncryptInit_ex(server->aes_ctx, aes_128_cbc(), nullptr, server->aes_key, server->aes_iv) ==
             1 &&
         EVP_CIPHER_CTX_set_padding(server->aes_ctx, 0) == 1;
}

bool make_encoder(rtp_server *server) noexcept {
  // The nothrow form covers a failed allocation, the catch a throwing constructor; an exception
  // leaving this noexcept function would end the process.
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
  // A forced start is cut to 16 bits: 65,534 gives the numbers 65,534, 65,535, 0 and so on.
  // Without one, the tick count gives a start from 0 to 8,191.
  const int32_t forced = g_first_sequence_for_tests.load(std::memory_order_relaxed);
  server->next_sequence_number =
      forced >= 0 ? static_cast<uint32_t>(forced) & 0xFFFFu : GetTickCount() & 0x1FFF;
  server->next_timestamp = GetTickCount() % 100000000u;
}

// Serves both the last release and a creation that failed halfway, so it may meet members that
// were never made. The sender's memory came from zel_calloc, hence zel_free, while the encoder
// came from new and needs delete.
void destroy(rtp_server *server) noexcept {
  zel_udp_release(server->udp); // stops the receive thread first: no resend runs after
  udp_link_close(server->link);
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
  // The key and IV are wiped before the memory goes back to the allocator; OPENSSL_cleanse is used
  // since a plain memset just before a free may be optimised away.
  OPENSSL_cleanse(server->aes_key, sizeof server->aes_key);
  OPENSSL_cleanse(server->aes_iv, sizeof server->aes_iv);
  zel_free(server);
}

// A steady clock, so setting the system time neither refills nor stalls the resend budgets.
uint64_t monotonic_usec() noexcept {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Copies the packet numbered `seq` out of the backlog into `out`; its size,
// or 0 when it is not held (too old, not yet sent, or never built).
uint32_t copy_from_backlog(rtp_server *server, uint16_t seq, uint8_t *out) noexcept {
  MutexLock lock(server->backlog_mutex);
  const RtpBacklog &b = *server->backlog;
  const RtpBacklogSlot &slot = b.slots[seq % kRtpBacklogSlots];
  // The distance is taken modulo 65,536: with newest 2, number 65,534 is 4 back. A number not yet
  // sent, such as newest + 1, gives 65,535 and fails the span test. That test must come first,
  // because prepare_block writes the slots beyond newest without the backlog mutex, so their size
  // and number must not be read here.
  if (static_cast<uint16_t>(b.newest - seq) >= b.span || slot.size == 0 || slot.seq != seq) return 0;
  std::memcpy(out, slot.bytes, slot.size);
  return slot.size;
}

uint64_t monotonic_ms() noexcept {
  return monotonic_us() / 1000;
}

// Slot of the k-th packet ahead, 0 being the next to leave; the caller holds the send mutex. The
// sum may pass 65,535 without harm: 65,535 + 1 gives slot 0, the same as number 0.
RtpBacklogSlot &prepared_slot(rtp_server *server, uint32_t k) noexcept {
  return server->backlog->slots[(server->next_sequence_number + k) % kRtpBacklogSlots];
}

// Builds the packet of 704 samples at `pcm` into the next free slot ahead,
// its header left for the send. A block that cannot be built is skipped: no
// number is used for it.
void prepare_block(rtp_server *server, const uint8_t *pcm) noexcept {
  // With at most 24 packets ahead, the furthest slot is that of newest + 24, which is also that of
  // newest - 1,000, the first number outside a full span. Raising kRtpPreparedMax or
  // kRtpBacklogPackets alone would let this overwrite a packet that can still be resent.
  RtpBacklogSlot &slot = prepared_slot(server, server->prepared);
  const AudioHeader none{0, 0, false};
  const uint32_t size = build_audio_packet(rtp_server_encoding(server), rtp_server_key(server), none, pcm,
                                           kRtpPcmBytesPerPacket, slot.bytes, sizeof slot.bytes);
  if (size == 0) return;
  // Out of the backlog's span until it is sent: no resend reads it meanwhile.
  slot.size = static_cast<uint16_t>(size);
  ++server->prepared;
}

// Stamps the first `n` packets ahead with their numbers and moves them into
// the backlog, the counters past them.
void stamp_prepared(rtp_server *server, uint32_t n, int first, iovec *out) noexcept {
  // Held while headers, numbers and span change, so a resend copies a packet either whole or not
  // at all. The caller holds the send mutex and has checked that n is at most `prepared`.
  MutexLock lock(server->backlog_mutex);
  RtpBacklog &b = *server->backlog;
  for (uint32_t k = 0; k < n; ++k) {
    const auto seq = static_cast<uint16_t>(server->next_sequence_number + k);
    RtpBacklogSlot &slot = b.slots[seq % kRtpBacklogSlots];
    write_rtp_header(slot.bytes, k == 0 && (first & 1), seq,
                     server->next_timestamp + k * kRtpFramesPerPacket);
    slot.seq = seq;
    // Points into the slot rather than copying. The bytes stay unchanged after the backlog mutex
    // is released because slots are rewritten only under the send mutex, which the caller keeps
    // until the send is done.
    out[k] = iovec{slot.bytes, slot.size};
    // The first packet ever sent opens the span at 1; each later one widens it by the step from
    // newest, also across the wrap (0 - 65,535 is 1 in 16 bits), up to 1,000.
    b.span = b.span == 0 ? 1 : std::min(b.span + static_cast<uint16_t>(seq - b.newest), kRtpBacklogPackets);
    b.newest = seq;
  }
  // Stored atomically because sync packets and the getters read the counters without the send
  // mutex. The number is cut to 16 bits; the timestamp wraps by itself at 32 bits.
  std::atomic_ref<uint32_t>(server->next_sequence_number)
      .store((server->next_sequence_number + n) & 0xFFFFu, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(server->next_timestamp)
      .store(server->next_timestamp + n * kRtpFramesPerPacket, std::memory_order_relaxed);
}

// The packets still ahead stay in their slots: the counters moved by `n`,
// and so did the slot of each one's coming number.
void note_refusal(rtp_server *server, int result) noexcept {
  if (result != ZEL_UDP_LINK_REFUSED) return;
  const uint64_t now = monotonic_ms();
  std::atomic_ref<uint64_t> first(server->refused_first_ms);
  std::atomic_ref<uint64_t> last(server->refused_last_ms);
  // A gap of more than a second starts a new run. Refusals at 5,000, 5,800 and 6,500 ms form one
  // run of 1,500 ms; the next at 7,600 comes 1,100 ms later and moves the start to 7,600. Other
  // send results, success included, leave the run as it is.
  if (last.load(std::memory_order_relaxed) == 0 ||
      now - last.load(std::memory_order_relaxed) > kRtpRefusalGapMs)
    first.store(now, std::memory_order_relaxed);
  last.store(now, std::memory_order_relaxed);
}

// The caller holds the send mutex, as for every function ending in _locked. Returns the packets
// stamped, not those the link took: their numbers are used up either way, and the backlog can
// still answer for them.
uint32_t send_prepared_locked(rtp_server *server, const char *ip, uint16_t port, uint32_t max,
                              int first) noexcept {
  const uint32_t n = std::min(max, server->prepared);
  if (n == 0) return 0;
  iovec datagrams[kRtpPreparedMax];
  stamp_prepared(server, n, first, datagrams);
  // Taking n off here matches the counter moved by n: with 5 ahead from number 10 and 2 sent, the
  // remaining 3 start at 12, the slots they were built in.
  server->prepared -= n;
  uint32_t sent = 0;
  note_refusal(server, udp_link_send(server->link, ip, port, datagrams, n, &sent));
  return n;
}

// Counts are in 16-bit samples, hence the factor 2 for bytes. With 100 carried and 2,000 new, 604
// complete the first packet, 704 make a second and 692 are carried, so all 2,000 are taken.
uint64_t prepare_locked(rtp_server *server, const uint8_t *pcm, uint64_t count) noexcept {
  uint64_t used = 0;
  // The carried samples are the oldest, so they must fill the first packet before any is cut
  // directly from `pcm`.
  if (server->carry_count > 0 && server->prepared < kRtpPreparedMax &&
      server->carry_count + count >= kRtpSamplesPerPacket) {
    used = kRtpSamplesPerPacket - static_cast<uint64_t>(server->carry_count);
    std::memcpy(server->carry_pos, pcm, used * 2);
    prepare_block(server, server->carry);
    server->carry_count = 0;
    server->carry_pos = server->carry;
  }
  if (server->carry_count > 0) {
    // Fewer than a packet with what is carried, or no room for it.
    if (server->prepared == kRtpPreparedMax) return used;
    std::memcpy(server->carry_pos, pcm + used * 2, (count - used) * 2);
    server->carry_pos += (count - used) * 2;
    server->carry_count = static_cast<int16_t>(server->carry_count + (count - used));
    return count;
  }
  for (; count - used >= kRtpSamplesPerPacket && server->prepared < kRtpPreparedMax;
       used += kRtpSamplesPerPacket)
    prepare_block(server, pcm + used * 2);
  const uint64_t rest = count - used;
  // A whole packet or more is left only when the room ran out. The rest stays with the caller,
  // which keeps the carry below 704 samples and its copy within the buffer.
  if (rest >= kRtpSamplesPerPacket) return used;
  std::memcpy(server->carry, pcm + used * 2, rest * 2);
  server->carry_pos = server->carry + rest * 2;
  server->carry_count = static_cast<int16_t>(rest);
  return count;
}

// What send_through_endpoint needs, passed as the sink's context. It lives on the caller's stack
// and borrows `ip`, so it must not outlive the call.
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
  // A missing packet is skipped and the rest still go out; only the first one missing is logged,
  // so a long range does not flood the log.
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

// Token bucket. If a long request of 128 leaves 128 of its 256 packets, 100 ms later 100,000 x 250
// millionths, or 25 packets, have come back and 153 are available. A request larger than what is
// left is granted in part.
uint16_t take_from(ResendBudget &budget, uint32_t burst, uint16_t count, uint64_t now) noexcept {
  constexpr uint64_t kMicro = 1000000;
  const uint64_t full = uint64_t{burst} * kMicro;
  // The first use starts with a full bucket, and so does a clock reading earlier than the last,
  // where the subtraction would wrap.
  if (budget.last_usec == 0 || now < budget.last_usec) {
    budget.micro_packets = full;
  } else {
    // Capped so that the product cannot overflow; a full budget is reached long before.
    const uint64_t elapsed = std::min(now - budget.last_usec, full);
    budget.micro_packets = std::min(full, budget.micro_packets + elapsed * kResendPacketsPerSecond);
  }
  budget.last_usec = now;
  const auto allowed = static_cast<uint16_t>(std::min<uint64_t>(count, budget.micro_packets / kMicro));
  // Only whole packets are taken; the fraction stays in the bucket and counts towards the next
  // request.
  budget.micro_packets -= uint64_t{allowed} * kMicro;
  return allowed;
}

int control_listener(zel_udp *, void *data, const uint8_t *bytes, int length, const char *ip, int port) {
  // Checked before the cast to size_t, which would turn a negative length into a huge one.
  if (length <= 0) return 0;
  rtp_server_handle_control(static_cast<rtp_server *>(data), {bytes, static_cast<size_t>(length)}, ip,
                            static_cast<uint16_t>(port), nullptr, nullptr);
  return 0;
}

} // namespace

// Chosen by size alone: 8 packets draw on the short budget, 9 on the long one. Neither budget is
// locked, so calls for one sender must not overlap.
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
  // The cap comes before the budget, so an oversized request is charged for at most 128 packets.
  // When less is allowed, the packets from `first` on are the ones sent.
  const uint16_t wanted = std::min(req.count, kResendMaxPackets);
  const uint16_t allowed = take_resend_budget(server, wanted, monotonic_usec());
  if (allowed < req.count)
    ZEL_LOGD("resend request for %d packets cut to %d\n", static_cast<int>(req.count),
             static_cast<int>(allowed));
  if (allowed == 0) return;
  // The answer goes to the speaker's audio port, not to the port the request came from. Declared
  // outside the `if` because `ctx` points to it until resend_range returns.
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

// With nothing carried it returns at once, leaving packets built ahead where they are.
uint32_t rtp_server_send_remainder(rtp_server *server, const char *ip, uint16_t port) noexcept {
  if (!server) return ZEL_RTP_NOTHING_SENT;
  MutexLock lock(server->send_mutex);
  if (server->carry_count <= 0) return ZEL_RTP_NOTHING_SENT;
  const uint8_t silence[kRtpPcmBytesPerPacket] = {};
  const uint32_t missing = kRtpSamplesPerPacket - static_cast<uint32_t>(server->carry_count);
  // Whatever was built ahead goes first, so the padded packet ends the stream.
  send_prepared_locked(server, ip, port, kRtpPreparedMax, 0);
  // The silence is exactly what the carry lacks (300 carried, 404 added), so one packet is
  // completed and nothing is carried on. The send before it emptied the slots ahead, so there is
  // room.
  prepare_locked(server, silence, missing);
  return send_prepared_locked(server, ip, port, kRtpPreparedMax, 0) ? ZEL_RTP_OK : ZEL_RTP_NOTHING_SENT;
}

// Only `prepared` and the carry are reset: packets built ahead have no number or timestamp yet, so
// the next one sent follows the last without a gap. Three packets ahead and 100 carried samples
// return 2,212.
uint64_t rtp_server_drop_remainder(rtp_server *server) noexcept {
  if (!server) return 0;
  MutexLock lock(server->send_mutex);
  const uint64_t dropped = uint64_t{server->prepared} * kRtpSamplesPerPacket +
                           static_cast<uint64_t>(std::max<int16_t>(server->carry_count, 0));
  server->prepared = 0;
  server->carry_count = 0;
  server->carry_pos = server->carry;
  return dropped;
}

uint64_t rtp_server_unsent_samples(rtp_server *server) noexcept {
  if (!server) return 0;
  MutexLock lock(server->send_mutex);
  return uint64_t{server->prepared} * kRtpSamplesPerPacket +
         static_cast<uint64_t>(std::max<int16_t>(server->carry_count, 0));
}

uint32_t rtp_server_prepare_room(rtp_server *server) noexcept {
  if (!server) return 0;
  MutexLock lock(server->send_mutex);
  // Cannot wrap, since prepare_locked builds a packet only while `prepared` is below the limit.
  return kRtpPreparedMax - server->prepared;
}

uint64_t rtp_server_prepare(rtp_server *server, const uint8_t *pcm, uint64_t count) noexcept {
  if (!server || !pcm || count == 0) return 0;
  MutexLock lock(server->send_mutex);
  return prepare_locked(server, pcm, count);
}

uint32_t rtp_server_send_prepared(rtp_server *server, const char *ip, uint16_t port, uint32_t max,
                                  int first) noexcept {
  if (!server) return 0;
  MutexLock lock(server->send_mutex);
  return send_prepared_locked(server, ip, port, max, first);
}

// Read anew for each packet built. Packets already waiting ahead keep the form they were built in
// when the flag changes.
AudioEncoding rtp_server_encoding(rtp_server *server) noexcept {
  const bool alac = std::atomic_ref<uint8_t>(server->alac_encode).load(std::memory_order_relaxed) != 0;
  return {alac ? server->encoder : nullptr, &server->input_desc, &server->output_desc};
}

// Hands out the sender's one cipher context, which two threads must not use at once; prepare_block
// runs under the send mutex for that reason.
AudioKey rtp_server_key(rtp_server *server) noexcept {
  const bool aes = std::atomic_ref<uint8_t>(server->aes_encrypt).load(std::memory_order_relaxed) != 0;
  return {aes ? server->aes_ctx : nullptr, server->aes_iv};
}

uint64_t rtp_server_refused_for_ms(rtp_server *server, uint64_t now_ms) noexcept {
  if (!server) return 0;
  const uint64_t first = std::atomic_ref<uint64_t>(server->refused_first_ms).load(std::memory_order_relaxed);
  const uint64_t last = std::atomic_ref<uint64_t>(server->refused_last_ms).load(std::memory_order_relaxed);
  // Also 0 when the caller took its time just before the latest refusal, where the subtraction
  // would wrap. With a run from 5,000 to 7,200, asking at 7,900 gives 2,200, but asking at 8,300
  // gives 0, as the last refusal is then 1,100 ms old.
  if (last == 0 || now_ms < last || now_ms - last > kRtpRefusalGapMs) return 0;
  return last - first;
}

} // namespace zel

extern "C" {

// The parts are made one after another and judged together at the end, so a single failure path
// hands everything to destroy. Zeroed memory gives the flags, the budgets and the refusal times
// their starting values.
rtp_server *rtp_server_new(zel_speaker *speaker) noexcept {
  auto *server = static_cast<rtp_server *>(zel::zel_calloc(sizeof(rtp_server)));
  if (!server) return nullptr;
  server->ref_count = 1;
  server->speaker = zel_speaker_clone(speaker);
  server->udp = zel_udp_new(0);
  if (server->udp) zel_udp_set_read_listener(server->udp, zel::control_listener, server);
  const bool keyed = zel::make_key(server);
  zel::seed_counters(server);
  // Must point at the carry before the first prepare, which copies through it.
  server->carry_pos = server->carry;
  // 0 would be a valid descriptor, and destroy closes the link on the failure path too, so this
  // comes before the checks.
  server->link.fd = -1; // the record is zeroed memory, not constructed
  server->send_mutex = zel_mutex_new();
  server->backlog = static_cast<zel::RtpBacklog *>(zel::zel_calloc(sizeof(zel::RtpBacklog)));
  server->backlog_mutex = zel_mutex_new();
  server->input_desc = zel::pcm_input_description();
  server->output_desc = zel::alac_output_description();
  // make_encoder comes last because it reads output_desc, set just above, and is skipped when
  // another part is missing.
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

// Only the caller that drops the last reference destroys the sender.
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

// The counters are kept, so a later start goes on with the numbers where this session stopped.
uint32_t rtp_server_stop(rtp_server *server) noexcept {
  if (!server || !zel_udp_is_running(server->udp)) return ZEL_RTP_ERR_NOT_RUNNING;
  {
    // The session is over: what was built ahead for it never leaves.
    zel::MutexLock lock(server->send_mutex);
    zel::udp_link_close(server->link);
    server->prepared = 0;
  }
  // Called after the block has released the send mutex, so stopping the endpoint does not hold up
  // threads waiting for it.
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
  // Packets built ahead by the pump come first: they precede these samples.
  zel::send_prepared_locked(server, ip, port, zel::kRtpPreparedMax, 0);
  uint32_t sent = 0;
  uint64_t used = 0;
  do {
    // Each round starts with no packet ahead, so there is always room and the loop ends. 20,000
    // samples with an empty carry make 24 packets (16,896 samples), then 4 more, and 288 are
    // carried.
    used += zel::prepare_locked(server, pcm + used * 2, count - used);
    // The marker stays due until a packet has really left, so it is not lost when a round builds
    // none.
    sent += zel::send_prepared_locked(server, ip, port, zel::kRtpPreparedMax, sent == 0 ? first : 0);
  } while (used < count);
  return sent ? ZEL_RTP_OK : ZEL_RTP_NOTHING_SENT;
}

// Takes no send mutex, so it does not wait for a send in progress. The timestamp is that of the
// next packet to leave; packets built ahead have not moved it.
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

// Unlike the control handler, this neither caps the count nor draws on the budgets; limiting the
// range is up to the caller.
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

// Points into the sender, so it is valid only while the caller holds a reference.
const uint8_t *rtp_server_get_aes_key(const rtp_server *server) noexcept {
  return server ? server->aes_key : nullptr;
}

const uint8_t *rtp_server_get_aes_iv(const rtp_server *server) noexcept {
  return server ? server->aes_iv : nullptr;
}

} // extern "C"
