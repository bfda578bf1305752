// The timing reply: the request's first eight bytes with the reply type, the
// speaker's transmit time as our originate time, then our receive and
// transmit times in NTP form.
#include "rtp/timing_reply.h"

#include <cstring>

#include "rtp/rtp_time.h"

namespace zel {
namespace {

constexpr uint8_t kTimingRequestType = 0x52;
constexpr uint8_t kTimingReplyType = 0x53;

void put_ntp_be(uint64_t usec, uint8_t *dst) noexcept {
  uint32_t words[2];
  get_rtptime_by_usec_be(usec, words);
  std::memcpy(dst, words, sizeof words);
}

} // namespace

size_t build_timing_reply(std::span<const uint8_t> request, uint64_t receive_usec, uint64_t transmit_usec,
                          uint8_t reply[kTimingPacketBytes]) noexcept {
  if (request.size() < kTimingPacketBytes || (request[1] & 0x7F) != kTimingRequestType) return 0;
  std::memcpy(reply, request.data(), 8);
  reply[1] = static_cast<uint8_t>((request[1] & 0x80) | kTimingReplyType);
  // The speaker's transmit time becomes our originate time.
  std::memcpy(reply + 8, request.data() + 24, 8);
  put_ntp_be(receive_usec, reply + 16);
  put_ntp_be(transmit_usec, reply + 24);
  return kTimingPacketBytes;
}

} // namespace zel
