// Any datagram into the resend request's parser, and into the audio
// sender's control handler: resend requests of any range against a backlog
// that has wrapped, and anything else.
#include <vector>

#include "rtp/rtp_server.h"
#include "runtime/speaker.h"

namespace {

// Reads every byte of a selected packet (so the sanitizer checks the copy)
// and counts the packets.
void discard(void *ctx, const uint8_t *bytes, uint32_t size) {
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < size; ++i)
    sink = static_cast<uint8_t>(sink ^ bytes[i]);
  ++*static_cast<uint32_t *>(ctx);
}

rtp_server *sender() {
  static rtp_server *server = [] {
    zel_speaker *speaker = zel_speaker_new();
    zel_speaker_set_ip(speaker, "127.0.0.1");
    rtp_server *s = rtp_server_new(speaker);
    zel_speaker_release(speaker);
    // A backlog across the sequence-number wrap, sent to an address that
    // does not parse, so nothing leaves the process.
    s->next_sequence_number = 65000;
    std::vector<uint8_t> pcm(704 * 2 * 1100);
    rtp_server_send_chunk(s, "no address", 9, pcm.data(), 704 * 1100, 1);
    return s;
  }();
  return server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The port varies with the input: the speaker's control port is not known,
  // so every port is accepted; the budgets refill with the clock.
  // The parser alone: bytes in, a request out exactly when the datagram is
  // long enough and of the resend type.
  zel::ResendRequest req{};
  const bool parsed = zel::parse_resend_request({data, size}, &req);
  if (parsed != (size >= 8 && (data[1] & 0x7F) == 0x55)) __builtin_trap();
  if (parsed && (req.first != (data[4] << 8 | data[5]) || req.count != (data[6] << 8 | data[7])))
    __builtin_trap();
  rtp_server *s = sender();
  const uint16_t port = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  uint32_t sent = 0;
  zel::rtp_server_handle_control(s, {data, size}, "127.0.0.1", port, discard, &sent);
  // Whatever the request, no more than the cap leaves for it.
  if (sent > zel::kResendMaxPackets) __builtin_trap();
  return 0;
}
