// Timing responder and clocks: NTP conversion of the wall clock, the
// millisecond tick count, and the endpoint listener that answers the
// speaker's timing requests with the reply of rtp/timing_reply.h.
#include "rtp/rtp_time.h"

#include <arpa/inet.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>

#include "rtp/timing_reply.h"
#include "rtp/udp.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/ref.h"
#include "runtime/speaker.h"

namespace zel {
namespace {

// Added to Unix seconds, as NTP counts from 1900.
constexpr uint32_t kNtpUnixOffset = 2208988800u; // seconds from 1900 to 1970

// Worked example: 1,500,000 µs gives whole = 1 and r = 500,000, so out[0] is 2,208,988,801 and
// out[1] is 2,147,000,000 + 483,642 = 2,147,483,642, 6 units below the exact half of 2^32.
void ntp_from_usec(uint64_t usec, uint32_t out[2]) noexcept {
  const uint64_t whole = usec / 1000000u;
  // The sub-second part in 2^-32 s, with 32-bit products: r * 4294.967296
  // approximated as r * 4294 + r * 1981 / 2048.
  const auto r = static_cast<uint32_t>(usec - whole * 1000000u);
  out[0] = static_cast<uint32_t>(whole + kNtpUnixOffset);
  // Neither product nor the sum can overflow 32 bits: r is at most 999,999, which gives
  // 4,294,962,990.
  out[1] = r * 4294u + ((r * 1981u) >> 11);
}

// Runs on the endpoint's receive thread; `data` is the responder registered in
// rtp_time_server_new.
int timing_listener(zel_udp *udp, void *data, const uint8_t *bytes, int length, const char *ip, int port) {
  if (length <= 0) return 0;
  // A reply to anyone would turn the responder into a reflector for forged
  // requests; only the speaker needs our clock.
  if (!rtp_time_server_answers(static_cast<const rtp_time_server *>(data), ip)) {
    ZEL_LOGD("timing request from %s:%d ignored\n", ip, port);
    return 0;
  }
  uint8_t reply[kTimingPacketBytes];
  // read_one stores this time just before it reads the datagram, on this same thread, so it still
  // belongs to the request in hand. The departure time is taken as late as possible, in the call
  // below, from the same wall clock.
  const uint64_t received = zel_udp_get_last_read(udp);
  if (build_timing_reply({bytes, static_cast<size_t>(length)}, received, wall_clock_usec(), reply) == 0)
    return 0;
  zel_udp_send_to(udp, ip, static_cast<uint16_t>(port), reply, sizeof reply);
  // Never 0, which stands for "none yet".
  uint32_t now = GetTickCount();
  // Relaxed order is enough: readers use this value alone and no other data is published with it.
  std::atomic_ref<uint32_t>(static_cast<rtp_time_server *>(data)->last_request_ms)
      .store(now ? now : 1, std::memory_order_relaxed);
  return 0;
}

} // namespace

void rtp_time_server_set_speaker(rtp_time_server *server, zel_speaker *speaker) noexcept {
  if (!server) return;
  zel_speaker *old = server->speaker;
  // The new reference is taken before the old one is dropped, so setting the same speaker again
  // cannot free it in between.
  server->speaker = zel_speaker_clone(speaker);
  zel_speaker_release(old);
}

bool rtp_time_server_answers(const rtp_time_server *server, const char *ip) noexcept {
  if (!server || !ip) return false;
  if (!server->speaker) return true;
  const char *speaker_ip = zel_speaker_get_ip(server->speaker);
  // Compares text, so the record must hold the address in the dotted form that inet_ntop gives the
  // listener.
  return speaker_ip[0] != '\0' && std::strcmp(ip, speaker_ip) == 0;
}

uint64_t wall_clock_usec() noexcept {
  timeval tv{};
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// Wraps to 0 after 4,294,967,296 ms, about 49.7 days; unsigned 32-bit differences stay right
// across one wrap.
uint32_t tick_count_from(const timespec &ts) noexcept {
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

} // namespace zel

extern "C" {

rtp_time_server *rtp_time_server_new(void) noexcept {
  auto *server = static_cast<rtp_time_server *>(zel::zel_calloc(sizeof(rtp_time_server)));
  if (!server) return nullptr;
  server->ref_count = 1;
  // Port 0 lets the system choose at the first start; the endpoint keeps that number, so a restart
  // binds the same port.
  server->udp = zel_udp_new(0);
  if (!server->udp) {
    zel_free(server);
    return nullptr;
  }
  // The endpoint gets a plain pointer without a reference, so the two do not keep each other
  // alive.
  zel_udp_set_read_listener(server->udp, zel::timing_listener, server);
  return server;
}

rtp_time_server *rtp_time_server_clone(rtp_time_server *server) noexcept {
  if (server) zel::ref_acquire(server->ref_count);
  return server;
}

void rtp_time_server_release(rtp_time_server *server) noexcept {
  if (!server || !zel::ref_drop(server->ref_count)) return;
  zel_udp_release(server->udp); // stops the receive thread before the speaker goes
  zel_speaker_release(server->speaker);
  zel_free(server);
}

uint32_t rtp_time_server_start(rtp_time_server *server) noexcept {
  return zel_udp_start(server->udp);
}

// Joins the receive thread, so no request is being handled once this returns ZEL_UDP_OK.
uint32_t rtp_time_server_stop(rtp_time_server *server) noexcept {
  return zel_udp_stop(server->udp);
}

uint16_t rtp_time_server_get_port(const rtp_time_server *server) noexcept {
  return zel_udp_get_port(server->udp);
}

uint32_t rtp_time_server_get_last_request_ms(const rtp_time_server *server) noexcept {
  if (!server) return 0;
  // atomic_ref needs a non-const object, hence the cast; the field is only read.
  return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(server->last_request_ms)).load(std::memory_order_relaxed);
}

uint32_t get_rtptime_by_usec(uint64_t usec, uint32_t out[2]) noexcept {
  zel::ntp_from_usec(usec, out);
  return 0;
}

// Each word is swapped on its own, so the seconds stay first and the pair can be copied straight
// into a packet.
uint32_t get_rtptime_by_usec_be(uint64_t usec, uint32_t out[2]) noexcept {
  zel::ntp_from_usec(usec, out);
  out[0] = htonl(out[0]);
  out[1] = htonl(out[1]);
  return 0;
}

uint32_t get_rtptime(uint32_t out[2]) noexcept {
  return get_rtptime_by_usec(zel::wall_clock_usec(), out);
}

uint32_t get_rtptime_be(uint32_t out[2]) noexcept {
  return get_rtptime_by_usec_be(zel::wall_clock_usec(), out);
}

// Setting the wall clock does not move this one, so ages measured against last_request_ms stay
// valid.
uint32_t GetTickCount(void) noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return zel::tick_count_from(ts);
}

} // extern "C"
