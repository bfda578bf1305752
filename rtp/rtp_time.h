// Timing responder and the clocks of the RTP transport: answers the speaker's
// timing requests with NTP timestamps of arrival and departure, converts
// wall-clock time to NTP form for the sync packets, and reads a millisecond
// tick count of the monotonic clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "zelcast/export.h"

struct zel_speaker;
struct zel_udp;

struct rtp_time_server {
  uint32_t ref_count;
  zel_udp *udp;         // port 0; its read listener answers timing requests
  zel_speaker *speaker; // when set (cloned), only its address is answered
  // GetTickCount() when the last timing request was answered, 0 before the
  // first; written on the endpoint's thread, read on any.
  uint32_t last_request_ms;
};

ZEL_EXTERN_C_BEGIN

// New responder with count 1 (its endpoint not started), or null.
ZEL_EXPORT rtp_time_server *rtp_time_server_new(void) ZEL_NOEXCEPT;
ZEL_EXPORT rtp_time_server *rtp_time_server_clone(rtp_time_server *server) ZEL_NOEXCEPT;
// The last release stops the endpoint if it runs and frees the responder.
ZEL_EXPORT void rtp_time_server_release(rtp_time_server *server) ZEL_NOEXCEPT;
// Result of zel_udp_start: 0, or 6 when already running or the socket fails.
ZEL_EXPORT uint32_t rtp_time_server_start(rtp_time_server *server) ZEL_NOEXCEPT;
// Result of zel_udp_stop: 0, or 6 when not running.
ZEL_EXPORT uint32_t rtp_time_server_stop(rtp_time_server *server) ZEL_NOEXCEPT;
// The endpoint's port (0 before the first start).
ZEL_EXPORT uint16_t rtp_time_server_get_port(const rtp_time_server *server) ZEL_NOEXCEPT;
// GetTickCount() at the last timing request answered (0: none yet), so the
// owner can tell a speaker that has fallen silent.
ZEL_EXPORT uint32_t rtp_time_server_get_last_request_ms(const rtp_time_server *server) ZEL_NOEXCEPT;

// The current wall-clock time as an NTP timestamp: out[0] seconds since 1900,
// out[1] the fraction in units of 2^-32 s, host order. Returns 0.
ZEL_EXPORT uint32_t get_rtptime(uint32_t out[2]) ZEL_NOEXCEPT;
// The same, both words big-endian. Returns 0.
ZEL_EXPORT uint32_t get_rtptime_be(uint32_t out[2]) ZEL_NOEXCEPT;
// Converts microseconds since 1970-01-01 UTC to an NTP timestamp, host order.
ZEL_EXPORT uint32_t get_rtptime_by_usec(uint64_t usec, uint32_t out[2]) ZEL_NOEXCEPT;
// The same, both words big-endian. Returns 0.
ZEL_EXPORT uint32_t get_rtptime_by_usec_be(uint64_t usec, uint32_t out[2]) ZEL_NOEXCEPT;
// The monotonic clock in whole milliseconds, cut to 32 bits.
ZEL_EXPORT uint32_t GetTickCount(void) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END

namespace zel {

// From now on answer only requests from the speaker's address (read from the
// record at each request; an empty address answers nobody). The responder
// takes a reference to the record. Call before the responder starts.
void rtp_time_server_set_speaker(rtp_time_server *server, zel_speaker *speaker) noexcept;

// True when the responder answers a request from `ip`.
bool rtp_time_server_answers(const rtp_time_server *server, const char *ip) noexcept;

// The wall clock in microseconds since 1970 (0 when it cannot be read).
uint64_t wall_clock_usec() noexcept;
// Milliseconds of a monotonic clock reading, cut to 32 bits.
uint32_t tick_count_from(const timespec &ts) noexcept;

} // namespace zel
