// Any datagram into the audio sender's control handler: resend requests of
// any range against a backlog that has wrapped, and anything else.
#include <cstdio>
#include <vector>

#include "rtp/rtp_server.h"
#include "runtime/speaker.h"

namespace {

void discard(void *, const uint8_t *bytes, uint32_t size) {
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < size; ++i)
    sink = static_cast<uint8_t>(sink ^ bytes[i]);
}

rtp_server *sender() {
  static rtp_server *server = [] {
    std::freopen("/dev/null", "w", stdout); // the handler prints a line per datagram
    zel_speaker *speaker = zel_speaker_new();
    zel_speaker_set_ip(speaker, "127.0.0.1");
    rtp_server *s = rtp_server_new(speaker);
    zel_speaker_release(speaker);
    // A backlog across the sequence-number wrap; the endpoint is not started,
    // so nothing leaves the process.
    s->next_sequence_number = 65000;
    std::vector<uint8_t> pcm(704 * 2 * 1100);
    rtp_server_send_chunk(s, "127.0.0.1", 9, pcm.data(), 704 * 1100, 1);
    return s;
  }();
  return server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zel::rtp_server_handle_control(sender(), {data, size}, "127.0.0.1", discard, nullptr);
  return 0;
}
