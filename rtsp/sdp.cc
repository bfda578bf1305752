// SDP templates of the ANNOUNCE request, filled with the one stream format.
#include "rtsp/sdp.h"

#include <cstdio>
#include <cstring>

#include "runtime/stream_format.h"

namespace zel {
namespace {

constexpr int kFramesPerPacket = static_cast<int>(kStreamFramesPerPacket);
constexpr int kSampleRate = static_cast<int>(kStreamSampleRate);
constexpr int kBitDepth = static_cast<int>(kStreamBitsPerSample);
constexpr int kChannels = static_cast<int>(kStreamChannels);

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

} // namespace zel
