// Any datagram into the timing request handler.
#include <cstring>

#include "rtp/timing_reply.h"

// A datagram must be refused with 0 or get a full-size reply whose bytes 8-15 repeat its bytes
// 24-31.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t reply[zel::kTimingPacketBytes];
  const size_t n = zel::build_timing_reply({data, size}, 1500000, 2000000, reply);
  if (n != 0 && (n != sizeof reply || std::memcmp(reply + 8, data + 24, 8) != 0)) __builtin_trap();
  return 0;
}
