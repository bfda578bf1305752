// The bytes of what a speaker is told about the track and the answers to its
// password challenge: the DMAP item, the Digest and Basic values against
// vectors computed apart from this code (Python's hashlib and base64), the
// challenge parser, and the requests on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "rtsp/dmap.h"
#include "rtsp/rtsp_auth.h"
#include "rtsp/rtsp_client.h"
#include "tests/rtsp/recording_server.h"
#include "tests/support/test_util.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using test::RecordingServer;

// Built from the view's length, so zero bytes inside the text are kept.
std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Dmap, ListingItemHoldsTheNonEmptyFieldsInOrder) {
  struct Case {
    TrackText track;
    std::string_view expected;
  };
  using namespace std::string_view_literals;
  // Each item is a four-letter code, a four-byte big-endian length and the value; mlit wraps the
  // others. For the first case 12 + 12 + 10 = 34 = 0x22. The sv suffix keeps the embedded zeros,
  // and the literals are split before "Band" because B and a would be read as further digits of
  // the \x escape.
  const Case cases[] = {
      {{"Song", "Band", "LP"},
       "mlit\0\0\0\x22minm\0\0\0\x04Songasar\0\0\0\x04"
       "Bandasal\0\0\0\x02LP"sv},
      {{"", "Band", ""},
       "mlit\0\0\0\x0c"
       "asar\0\0\0\x04"
       "Band"sv},
      {{"", "", ""}, "mlit\0\0\0\0"sv},
      // UTF-8 is passed through byte for byte: the length counts bytes.
      {{"T\xc3\xaf", "", ""}, "mlit\0\0\0\x0bminm\0\0\0\x03T\xc3\xaf"sv},
  };
  for (const Case &c : cases)
    EXPECT_EQ(build_dmap_track(c.track), bytes(c.expected)) << c.expected.substr(16);
}

// A value over 255 bytes needs a second length byte, which exposes a wrong byte order. The title's
// 300 is 0x012C at offset 12, and the outer length at offset 4 adds the inner 8-byte header: 308 =
// 0x0134.
TEST(Dmap, LongValueStatesItsLengthBigEndian) {
  std::string title(300, 'x');
  std::vector<uint8_t> d = build_dmap_track({title, "", ""});
  ASSERT_EQ(d.size(), 8u + 8u + 300u);
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + 4, d.begin() + 8), (std::vector<uint8_t>{0, 0, 0x01, 0x34}));
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + 12, d.begin() + 16), (std::vector<uint8_t>{0, 0, 0x01, 0x2c}));
}

TEST(RtspAuth, DigestMatchesAnIndependentComputation) {
  // python3: h=lambda s: hashlib.md5(s.encode()).hexdigest()
  //   ha1=h('zelcast:raop:secret'); ha2=h('OPTIONS:*'); h(ha1+':nonce42:'+ha2)
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  // This is the first half of the digest, over user, realm and password. The second half covers
  // method and URI, and the response hashes both around the nonce.
  EXPECT_EQ(md5_hex("zelcast:raop:secret"), "2f9c0fbad66dd7f9fc1c114101b8464c");
  EXPECT_EQ(digest_response("zelcast", "raop", "secret", "OPTIONS", "*", "nonce42"),
            "1e0d6d9cc15762e351302a8cc825d767");
  // ... ha2=h('ANNOUNCE:rtsp://127.0.0.1/1234'); h(ha1+':tMP+3/I9ryg:'+ha2)
  RtspAuth auth({AuthScheme::digest, "raop", "tMP+3/I9ryg"}, "secret");
  // The challenge and password are fixed at construction, while method and URI come with each
  // call, so one object can answer for every request.
  EXPECT_EQ(auth.header("ANNOUNCE", "rtsp://127.0.0.1/1234"),
            "Digest username=\"zelcast\", realm=\"raop\", nonce=\"tMP+3/I9ryg\", "
            "uri=\"rtsp://127.0.0.1/1234\", response=\"9e53dacaf8df3bef9394562f944669ec\"");
}

TEST(RtspAuth, ChallengeValuesAreQuotedBackSafely) {
  // A speaker's realm with quotes and a line break cannot end the header
  // or add a line of its own.
  RtspAuth auth({AuthScheme::digest, "a\"b\\c\r\nX-Evil: 1", "n"}, "pw");
  // Quotes and backslashes get a backslash in front, and CR and LF are removed. The realm
  // therefore stays a single quoted string on one line.
  std::string h = auth.header("OPTIONS", "*");
  EXPECT_EQ(h.find_first_of("\r\n"), std::string::npos);
  EXPECT_NE(h.find("realm=\"a\\\"b\\\\cX-Evil: 1\""), std::string::npos) << h;
  // Parsing the generated header undoes the escapes, which checks that both sides agree on
  // quoting. The parser has to skip username, uri and response on the way. The dropped line break
  // does not come back.
  auto back = parse_www_authenticate(h);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->realm, "a\"b\\cX-Evil: 1");
}

TEST(RtspAuth, BasicIsBase64OfUserAndPassword) {
  // python3: base64.b64encode(b'zelcast:secret')
  RtspAuth auth({AuthScheme::basic, "raop", ""}, "secret");
  // The value depends on user and password alone; the nonce is left empty because Basic has none.
  EXPECT_EQ(auth.header("OPTIONS", "*"), "Basic emVsY2FzdDpzZWNyZXQ=");
}

TEST(RtspAuth, ChallengeParser) {
  struct Case {
    const char *value;
    bool ok;
    AuthScheme scheme;
    const char *realm, *nonce;
  };
  // Scheme and parameter names match in any case, values may be unquoted, and order is free.
  // Commas, equals signs and escaped quotes inside a quoted value do not split it. Digest needs a
  // nonce but not a realm, and a missing closing quote lets the value run to the end.
  const Case cases[] = {
      {"Digest realm=\"raop\", nonce=\"abc\"", true, AuthScheme::digest, "raop", "abc"},
      {"digest NONCE=abc,realm=r", true, AuthScheme::digest, "r", "abc"},
      {"Digest realm=\"a, \\\"b\\\"\", nonce=\"n=1\"", true, AuthScheme::digest, "a, \"b\"", "n=1"},
      {"  Basic realm=\"speaker\"", true, AuthScheme::basic, "speaker", ""},
      {"Digest realm=\"raop\"", false, AuthScheme::digest, "", ""}, // no nonce
      {"Bearer realm=\"x\"", false, AuthScheme::digest, "", ""},
      {"", false, AuthScheme::digest, "", ""},
      {"Digest nonce=\"unterminated", true, AuthScheme::digest, "", "unterminated"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    auto parsed = parse_www_authenticate(c.value);
    // Fatal on a mismatch, because the lines below dereference the result.
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parsed->scheme, c.scheme);
    EXPECT_EQ(parsed->realm, c.realm);
    EXPECT_EQ(parsed->nonce, c.nonce);
  }
}

// Lets unique_ptr own the C-style handle, so it is released even when a test ends early on a fatal
// assertion.
struct ClientDeleter {
  void operator()(rtsp_client *c) const { rtsp_client_release(c); }
};

class NowPlayingRequests : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(rtsp_client_connect(client.get(), "127.0.0.1", server.port(), 2000), 0u);
  }
  // Counts from 1 and waits until the server has recorded that many requests, as they arrive on
  // another thread. On time-out it returns an empty record, so the test fails on its fields
  // instead of reading past the end.
  test::RecordedRequest request(size_t n) {
    EXPECT_TRUE(server.wait_for_requests(n, test::scaled(5000ms)));
    auto all = server.requests();
    return all.size() >= n ? all[n - 1] : test::RecordedRequest{};
  }
  // Declared before the client, so it is destroyed after it and the connection closes while the
  // server still exists.
  RecordingServer server;
  std::unique_ptr<rtsp_client, ClientDeleter> client{rtsp_client_new()};
};

TEST_F(NowPlayingRequests, TimedDataCarriesItsBytesTypeAndRtpTime) {
  // Contains zero bytes on purpose: a body handled as a C string would end after four of the eight
  // bytes.
  const uint8_t png[] = {0x89, 'P', 'N', 'G', 0, 0, 0, 1};
  // 4000000000 is above the signed 32-bit maximum of 2147483647, so an RTP time formatted as
  // signed would appear negative in the header.
  ASSERT_EQ(rtsp_client_send_timed_data(client.get(), "image/png", png, sizeof png, 4000000000u), 0u);
  test::RecordedRequest r = request(1);
  EXPECT_EQ(r.method, "SET_PARAMETER");
  EXPECT_EQ(r.uri, rtsp_client_get_url(client.get()));
  // Compares the whole list, so the order of the headers counts as well as their presence.
  EXPECT_EQ(r.header_names(),
            (std::vector<std::string>{"CSeq", "Session", "Content-Type", "Content-Length", "RTP-Info",
                                      "User-Agent", "Client-Instance", "DACP-ID", "Active-Remote"}));
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  EXPECT_EQ(r.header("Content-Length"), "8");
  EXPECT_EQ(r.header("RTP-Info"), "rtptime=4000000000");
  EXPECT_EQ(r.body, std::string(reinterpret_cast<const char *>(png), sizeof png)) << "zero bytes kept";
  // A null pointer with a non-zero length is refused with 1.
  EXPECT_EQ(rtsp_client_send_timed_data(client.get(), "image/png", nullptr, 3, 0), 1u);
}

TEST_F(NowPlayingRequests, AuthorizationFollowsEveryRequestsMethodAndUri) {
  // A scheme the parser does not know is reported as 1. Authorizing sends nothing itself, which is
  // why the OPTIONS below is still request number 1.
  EXPECT_EQ(rtsp_client_authorize(client.get(), "Negotiate abc", "secret"), 1u);
  ASSERT_EQ(rtsp_client_authorize(client.get(), "Digest realm=\"raop\", nonce=\"nonce42\"", "secret"), 0u);
  ASSERT_EQ(rtsp_client_send_options(client.get()), 0u);
  ASSERT_EQ(rtsp_client_send_teardown(client.get()), 0u);
  std::string url = rtsp_client_get_url(client.get());
  test::RecordedRequest options = request(1), teardown = request(2);
  EXPECT_EQ(options.header_names().back(), "Authorization");
  // OPTIONS is signed with the URI "*", which gives the same response as the independently
  // computed vector above.
  EXPECT_EQ(options.header("Authorization"),
            "Digest username=\"zelcast\", realm=\"raop\", nonce=\"nonce42\", uri=\"*\", "
            "response=\"1e0d6d9cc15762e351302a8cc825d767\"");
  // TEARDOWN uses the session URL, so its digest differs under the same nonce. The URL is known
  // only at run time, so the expected value is computed with digest_response instead of written
  // out.
  EXPECT_EQ(teardown.header("Authorization"),
            "Digest username=\"zelcast\", realm=\"raop\", nonce=\"nonce42\", uri=\"" + url +
                "\", response=\"" + digest_response("zelcast", "raop", "secret", "TEARDOWN", url, "nonce42") +
                "\"");
  // A null challenge forgets the answer.
  EXPECT_EQ(rtsp_client_authorize(client.get(), nullptr, nullptr), 1u);
  ASSERT_EQ(rtsp_client_send_options(client.get()), 0u);
  // The call with null returned 1 yet still took effect: the third request carries no
  // Authorization header at all.
  EXPECT_FALSE(request(3).header("Authorization").has_value());
}

} // namespace
} // namespace zel
