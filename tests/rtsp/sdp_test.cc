// The ANNOUNCE description for each payload mode.
#include "rtsp/sdp.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zel::build_sdp;
using zel::SdpParams;

// Calls build_sdp with fixed addresses and key texts, then compares the buffer and the returned
// length. These lines are the same in all four modes, so a case holds just the tail chosen by its
// two flags. The first address lands in the o= line, the second in the c= line.
constexpr const char *kHead =
    "v=0\r\no=iTunes 1 0 IN IP4 10.0.0.2\r\ns=iTunes\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\n"
    "m=audio 0 RTP/AVP 96\r\n";

struct SdpCase {
  bool alac, encrypt;
  std::string tail;
};

TEST(Sdp, EachModeFormatsItsTemplate) {
  const SdpCase cases[] = {
      {true, true,
       "a=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n"
       "a=rsaaeskey:KEY\r\na=aesiv:IV\r\n"},
      {true, false, "a=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n"},
      // PCM carries no fmtp line at all.
      {false, true, "a=rtpmap:96 L16/44100/2\r\na=rsaaeskey:KEY\r\na=aesiv:IV\r\n"},
      {false, false, "a=rtpmap:96 L16/44100/2\r\n"},
  };
  for (const auto &c : cases) {
    char out[zel::kSdpBufferSize];
    size_t n = build_sdp({c.alac, c.encrypt, "10.0.0.2", "10.0.0.9", "KEY", "IV"}, out);
    std::string expected = std::string(kHead) + c.tail;
    EXPECT_EQ(std::string(out), expected) << "alac " << c.alac << " encrypt " << c.encrypt;
    // The returned length leaves out the terminator.
    EXPECT_EQ(n, expected.size());
  }
}

TEST(Sdp, OverlongKeyTextIsCutAtTheBuffer) {
  std::string key(3000, 'A');
  char out[zel::kSdpBufferSize];
  size_t n = build_sdp({true, true, "1.2.3.4", "5.6.7.8", key.c_str(), "IV"}, out);
  // On a cut, the result is the length stored, not the length the full text would have needed,
  // which is what snprintf would report.
  EXPECT_EQ(n, zel::kSdpBufferSize - 1);
  EXPECT_EQ(out[zel::kSdpBufferSize - 1], '\0');
}

} // namespace
