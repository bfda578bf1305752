// The timing reply: the bytes that answer one of the speaker's timing
// requests. Bytes in, bytes out; the responder in rtp/rtp_time.h owns the
// socket and only moves them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zel {

inline constexpr size_t kTimingPacketBytes = 32;

// Builds the reply to one datagram received on the timing port, given the
// time it arrived and the time the reply leaves (microseconds since 1970).
// Returns 32 with the reply in `reply`, or 0 when the datagram is not a
// timing request (shorter than 32 bytes or not of type 0x52).
size_t build_timing_reply(std::span<const uint8_t> request, uint64_t receive_usec, uint64_t transmit_usec,
                          uint8_t reply[kTimingPacketBytes]) noexcept;

} // namespace zel
