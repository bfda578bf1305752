// The bytes of every request, exactly as they go on the wire, from fixed
// values: start line, header items in order, Authorization, body; and the
// cuts and failures of the builders.
#include "rtsp/rtsp_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rtsp/rtsp_auth.h"
#include "runtime/memory.h"

namespace zel {
namespace {

using namespace std::string_literals;

// Builds requests from one fixed head and compares the resulting bytes with literal text. head()
// supplies the shared fields, a builder turns them into a RequestBytes buffer, and text() converts
// that buffer for comparison. One table runs the builders without credentials. The later tests add
// an RtspAuth object, values that are too long, and a failing allocator.
constexpr std::string_view kUrl = "rtsp://10.0.0.2/1234";
constexpr std::string_view kUa = "Agent/1.0";

// The head stores the auth pointer itself, so the RtspAuth object must still exist when the
// builder runs. With null the requests carry no Authorization line. The default cseq of 7 is the
// number written into the table's expected texts.
RtspHead head(uint32_t cseq = 7, const RtspAuth *auth = nullptr) {
  return {.url = kUrl,
          .cseq = cseq,
          .user_agent = kUa,
          .dacp_id = "0123456789ABCDEF",
          .active_remote = 4000000000u,
          .auth = auth};
}

// The length comes from size(), not from a terminator, so a body with zero bytes in it is compared
// whole.
std::string text(const RequestBytes &b) {
  return {b.data(), b.size()};
}

// Nothing is copied: the span points into the caller's string, which must outlive the builder
// call.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// Client-Instance and DACP-ID both repeat dacp_id. The value 4000000000 is above INT32_MAX, so a
// signed conversion would print a negative Active-Remote. ANNOUNCE puts its content lines after
// User-Agent, so its case spells these lines out.
const std::string kIdentity = "User-Agent: Agent/1.0\r\nClient-Instance: 0123456789ABCDEF\r\n"
                              "DACP-ID: 0123456789ABCDEF\r\nActive-Remote: 4000000000\r\n";

TEST(RtspRequest, EveryRequestByteForByte) {
  // The explicit length is needed because construction from a plain C string would stop at the
  // first zero byte and keep 2 of the 7 bytes.
  const std::string image("\xff\xd8\x00\x01\x00\xff\xd9", 7); // zero bytes inside
  struct Case {
    const char *name;
    // A std::function is needed because the artwork case captures image, which a plain function
    // pointer cannot do.
    std::function<RequestBytes(const RtspHead &)> build;
    std::string expected;
  };
  // Content-Length counts the body's own line end: "volume: " is 8 characters, "-20.000000" is 10
  // and the line end 2, giving 20. The progress body has no line end, so it is 10 + 6 = 16. For
  // RECORD, an end of -1 leaves the range open, as in "npt=0-".
  const std::vector<Case> cases = {
      {"options", rtsp_options, "OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n" + kIdentity + "Session: 1\r\n\r\n"},
      {"announce", [](const RtspHead &h) { return rtsp_announce(h, "v=0\r\n"); },
       "ANNOUNCE rtsp://10.0.0.2/1234 RTSP/1.0\r\nCSeq: 7\r\nUser-Agent: Agent/1.0\r\n"
       "Content-Type: application/sdp\r\nContent-Length: 5\r\nClient-Instance: 0123456789ABCDEF\r\n"
       "DACP-ID: 0123456789ABCDEF\r\nActive-Remote: 4000000000\r\nSession: 1\r\n\r\nv=0\r\n"},
      {"setup", [](const RtspHead &h) { return rtsp_setup(h, 6001, 65535); },
       "SETUP rtsp://10.0.0.2/1234 RTSP/1.0\r\nCSeq: 7\r\n" + kIdentity +
           "Session: 1\r\nTransport: RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=6001;"
           "timing_port=65535\r\n\r\n"},
      {"record open", [](const RtspHead &h) { return rtsp_record(h, 0, -1, 65535, 3000000000u); },
       "RECORD rtsp://10.0.0.2/1234 RTSP/1.0\r\nCSeq: 7\r\nSession: 1\r\nRange: npt=0-\r\n"
       "RTP-Info: seq=65535;rtptime=3000000000\r\n" +
           kIdentity + "\r\n"},
      {"record closed", [](const RtspHead &h) { return rtsp_record(h, -3, 5000, 1, 0); },
       "RECORD rtsp://10.0.0.2/1234 RTSP/1.0\r\nCSeq: 7\r\nSession: 1\r\nRange: npt=-3-5000\r\n"
       "RTP-Info: seq=1;rtptime=0\r\n" +
           kIdentity + "\r\n"},
      {"flush", [](const RtspHead &h) { return rtsp_flush(h, 4242, 99); },
       "FLUSH rtsp://10.0.0.2/1234 RTSP/1.0\r\nCSeq: 7\r\nSession: 1\r\nRTP-Info: seq=4242;rtptime=99\r\n" +
           kIdentity + "\r\n"},
      {"teardown", rtsp_teardown,
       "TEARDOWN rtsp://10.0.0.2/1234 RTSP/1.0\r\nCSeq: 7\r\nSession: 1\r\n" + kIdentity + "\r\n"},
      {"volume", [](const RtspHead &h) { return rtsp_set_volume(h, -20.0f); },
       "SET_PARAMETER rtsp://10.0.0.2/1234 RTSP/1.0\r\nCSeq: 7\r\nSession: 1\r\n"
       "Content-Type: text/parameters\r\nContent-Length: 20\r\n" +
           kIdentity + "\r\nvolume: -20.000000\r\n"},
      {"progress", [](const RtspHead &h) { return rtsp_set_progress(h, 1, -2, 3); },
       "SET_PARAMETER rtsp://10.0.0.2/1234 RTSP/1.0\r\nCSeq: 7\r\nSession: 1\r\n"
       "Content-Type: text/parameters\r\nContent-Length: 16\r\n" +
           kIdentity + "\r\nprogress: 1/-2/3"},
      {"artwork", [&](const RtspHead &h) { return rtsp_set_timed_data(h, "image/png", bytes(image), 88200); },
       "SET_PARAMETER rtsp://10.0.0.2/1234 RTSP/1.0\r\nCSeq: 7\r\nSession: 1\r\n"
       "Content-Type: image/png\r\nContent-Length: 7\r\nRTP-Info: rtptime=88200\r\n" +
           kIdentity + "\r\n" + image},
      {"metadata",
       [](const RtspHead &h) { return rtsp_set_timed_data(h, kDmapContentType, {}, 4294967295u); },
       "SET_PARAMETER rtsp://10.0.0.2/1234 RTSP/1.0\r\nCSeq: 7\r\nSession: 1\r\n"
       "Content-Type: application/x-dmap-tagged\r\nContent-Length: 0\r\nRTP-Info: rtptime=4294967295\r\n" +
           kIdentity + "\r\n"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(text(c.build(head())), c.expected) << c.name;
}

// The answer to a challenge is computed for each request's own method and
// URI and is the last header item, however long.
TEST(RtspRequest, AuthorizationIsTheLastItemForTheRequestsMethodAndUri) {
  RtspAuth digest({AuthScheme::digest, "raop", std::string(64, 'n')}, "secret");
  std::string options = text(rtsp_options(head(1, &digest)));
  // The expected value comes from the same RtspAuth object, so this checks the method and URI
  // passed in and the place of the line, not the digest arithmetic. OPTIONS must be answered for
  // "*", not for the head's URL.
  std::string value = digest.header("OPTIONS", "*");
  // Guards the premise: other header values stop at 128 characters, so a shorter value could not
  // show that this one escapes the cut.
  EXPECT_GT(value.size(), 128u);
  std::string line = "Authorization: " + value + "\r\n";
  EXPECT_EQ(options, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n" + kIdentity + "Session: 1\r\n" + line + "\r\n");

  std::string volume = text(rtsp_set_volume(head(2, &digest), 0.0f));
  line = "Authorization: " + digest.header("SET_PARAMETER", kUrl) + "\r\n";
  // Searching for the joined text proves that Authorization follows the identity lines directly
  // and that the blank line and the body come right after it.
  EXPECT_NE(volume.find(kIdentity + line + "\r\nvolume: 0.000000\r\n"), std::string::npos) << volume;

  RtspAuth basic({AuthScheme::basic, "speaker", ""}, "pw");
  std::string teardown = text(rtsp_teardown(head(3, &basic)));
  EXPECT_TRUE(teardown.ends_with(kIdentity + "Authorization: Basic emVsY2FzdDpwdw==\r\n\r\n")) << teardown;
}

TEST(RtspRequest, ValuesAreCutAsTheMessageModelCutsThem) {
  // A volume that does not fit 31 characters loses its line end.
  std::string huge = text(rtsp_set_volume(head(), 3.0e38f));
  // Uncut, the body would be 8 characters of name, 39 digits, 7 for the fraction and 2 for the
  // line end, 56 in all. The announced length must be the 31 actually sent.
  EXPECT_NE(huge.find("Content-Length: 31\r\n"), std::string::npos);
  std::string body = huge.substr(huge.find("\r\n\r\n") + 4);
  EXPECT_EQ(body.size(), 31u);
  // The check stops after the leading digits because a float cannot hold 3.0e38 exactly, so later
  // digits differ from zero.
  EXPECT_TRUE(body.starts_with("volume: 3000000")) << body;

  // Header values stop at 128 characters, the URI at 256.
  const std::string type(200, 't');
  std::string timed = text(rtsp_set_timed_data(head(), type, {}, 1));
  // Matching up to the next item's name shows that the cut value still gets its line end.
  EXPECT_NE(timed.find("Content-Type: " + type.substr(0, 128) + "\r\nContent-Length"), std::string::npos);
  const std::string url = "rtsp://" + std::string(300, 'u');
  RtspHead h = head();
  h.url = url;
  // 9 is the length of "TEARDOWN " and 11 that of " RTSP/1.0" with its leading space and line end,
  // so the cut must leave the rest of the start line whole.
  EXPECT_EQ(text(rtsp_teardown(h)).substr(0, 9 + 256 + 11),
            "TEARDOWN " + url.substr(0, 256) + " RTSP/1.0\r\n");
}

TEST(RtspRequest, NoMemoryThrowsAndLeavesNothing) {
  // 0 makes the next allocation fail and -1 lifts the failure. Without the second call the build
  // below would throw as well.
  test_fail_allocations_after(0);
  EXPECT_THROW(rtsp_options(head()), std::bad_alloc);
  test_fail_allocations_after(-1);
  EXPECT_EQ(text(rtsp_options(head())).substr(0, 10), "OPTIONS * ");
}

} // namespace
} // namespace zel
