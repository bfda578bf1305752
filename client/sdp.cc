// SDP templates of the ANNOUNCE request and the Transport reply parser.
#include "client/sdp.h"

#include <cstdio>
#include <cstring>

namespace zel {
namespace {

// The L16 templates carry no fmtp line: a receiver reads any fmtp line as the
// parameters of an AppleLossless stream and would decode PCM as ALAC.
constexpr const char *kSdpHead = "v=0\r\no=iTunes %u 0 IN IP4 %s\r\ns=iTunes\r\nc=IN IP4 %s\r\nt=0 0\r\n"
                                 "m=audio 0 RTP/AVP 96\r\n";
constexpr const char *kAlacLines =
    "a=rtpmap:96 AppleLossless\r\na=fmtp:96 %d 0 %d 40 10 14 %d 255 0 0 %d\r\n";
constexpr const char *kPcmLines = "a=rtpmap:96 L%d/%d/%d\r\n";
constexpr const char *kKeyLines = "a=rsaaeskey:%s\r\na=aesiv:%s\r\n";

// Appends formatted text at `used`, never past the buffer's end.
template <class... Args>
void append(char (&out)[kSdpBufferSize], size_t &used, const char *fmt, Args... args) {
  if (used >= kSdpBufferSize - 1) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::snprintf(out + used, kSdpBufferSize - used, fmt, args...);
#pragma GCC diagnostic pop
  if (n > 0) used += static_cast<size_t>(n);
  if (used > kSdpBufferSize - 1) used = kSdpBufferSize - 1;
}

// Decimal value of the parameter `name` (including its "="), up to the next
// ";" or the end of the value, cut to 31 characters.
uint16_t transport_param(const char *value, const char *name) {
  const char *p = std::strstr(value, name);
  if (!p) return 0;
  p += std::strlen(name);
  char digits[32] = {};
  size_t n = std::strcspn(p, ";");
  if (n > sizeof digits - 1) n = sizeof digits - 1;
  std::memcpy(digits, p, n);
  // Leading decimal digits only; a value beyond a port's range is no port.
  unsigned long v = 0;
  for (const char *d = digits; *d >= '0' && *d <= '9'; ++d) {
    v = v * 10 + static_cast<unsigned long>(*d - '0');
    if (v > 65535) return 0;
  }
  return static_cast<uint16_t>(v);
}

} // namespace

size_t build_sdp(const SdpParams &params, char (&out)[kSdpBufferSize]) {
  std::memset(out, 0, kSdpBufferSize);
  size_t used = 0;
  append(out, used, kSdpHead, 1u, params.self_ip ? params.self_ip : "", params.peer_ip ? params.peer_ip : "");
  if (params.alac)
    append(out, used, kAlacLines, kFramesPerPacket, kBitDepth, kChannels, kSampleRate);
  else
    append(out, used, kPcmLines, kBitDepth, kSampleRate, kChannels);
  if (params.encrypt)
    append(out, used, kKeyLines, params.aes_key ? params.aes_key : "", params.aes_iv ? params.aes_iv : "");
  return used;
}

TransportPorts parse_transport(const char *value) {
  if (!value) return {};
  return {transport_param(value, "server_port="), transport_param(value, "control_port="),
          transport_param(value, "timing_port=")};
}

} // namespace zel
