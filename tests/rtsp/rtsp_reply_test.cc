// Reading a speaker's replies: whole replies loaded from their bytes, good
// and malformed, and the rules of each header value the sender acts on.
#include "rtsp/rtsp_reply.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "http/http_msg.h"
#include "http/http_parser.h"

namespace zel {
namespace {

// Lets unique_ptr hand the message back through zel_http_msg_release instead of deleting it.
struct MsgDeleter {
  void operator()(zel_http_msg *m) const { zel_http_msg_release(m); }
};
using Msg = std::unique_ptr<zel_http_msg, MsgDeleter>;

// A reply as the connection would hand it over: "RTSP/1.0 <status>" with the
// given header lines.
Msg reply(const std::string &status_and_headers) {
  // Each header line passed in ends with its own line end, so the one added here is the empty line
  // that closes the block: "453 Not Enough Bandwidth" plus its line end becomes a complete reply
  // without headers.
  std::string bytes = "RTSP/1.0 " + status_and_headers + "\r\n";
  Msg m(zel_http_msg_new());
  // Must come before the load, which reads bytes that start with RTSP and not HTTP.
  zel_http_msg_set_protocol_identifier(m.get(), "RTSP");
  EXPECT_EQ(zel_http_msg_load(m.get(), bytes.data(), static_cast<uint32_t>(bytes.size())), ZEL_HTTP_LOAD_OK)
      << bytes;
  return m;
}

// Reads each value a SETUP needs from one reply. The session id ends at the semicolon, so the
// timeout parameter is not part of it, and headers that are absent come back empty instead of as
// errors.
TEST(RtspReply, SetupReplyGivesStatusCseqSessionAndPorts) {
  Msg m = reply(
      "200 OK\r\nCSeq: 3\r\nSession: DEADBEEF;timeout=60\r\n"
      "Transport: RTP/AVP/UDP;unicast;mode=record;server_port=6000;control_port=6001;timing_port=6002\r\n");
  EXPECT_EQ(reply_status(m.get()), kRtspStatusOk);
  EXPECT_EQ(reply_cseq(m.get()), 3u);
  EXPECT_EQ(reply_session(m.get()), "DEADBEEF");
  auto ports = reply_transport(m.get());
  ASSERT_TRUE(ports);
  EXPECT_EQ(ports->server_port, 6000);
  EXPECT_EQ(ports->control_port, 6001);
  EXPECT_EQ(ports->timing_port, 6002);
  EXPECT_FALSE(reply_audio_latency(m.get()));
  EXPECT_FALSE(reply_challenge(m.get()));
}

TEST(RtspReply, HeaderNamesAreMatchedIgnoringCase) {
  // The names are in lower case here while the test above uses the usual capitals, and the same
  // functions must find both.
  Msg m = reply("401 Unauthorized\r\ncseq: 9\r\nwww-authenticate: Digest realm=\"raop\", nonce=\"n1\"\r\n"
                "audio-latency: 88200\r\n");
  EXPECT_EQ(reply_status(m.get()), kRtspStatusUnauthorized);
  EXPECT_EQ(reply_cseq(m.get()), 9u);
  EXPECT_EQ(reply_audio_latency(m.get()), 88200u);
  auto challenge = reply_challenge(m.get());
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->scheme, AuthScheme::digest);
  EXPECT_EQ(challenge->realm, "raop");
  EXPECT_EQ(challenge->nonce, "n1");
}

// A null message and a reply without headers read alike, apart from the status: -1 without a
// message, the real code with one. Callers can therefore pass on a failed receive without checking
// first.
TEST(RtspReply, NoReplyAndEmptyReplyReadAsNothing) {
  EXPECT_EQ(reply_status(nullptr), -1);
  EXPECT_FALSE(reply_cseq(nullptr));
  EXPECT_EQ(reply_session(nullptr), "");
  EXPECT_FALSE(reply_transport(nullptr));
  EXPECT_EQ(reply_transport_text(nullptr), nullptr);
  EXPECT_FALSE(reply_audio_latency(nullptr));
  EXPECT_FALSE(reply_challenge(nullptr));
  Msg m = reply("453 Not Enough Bandwidth\r\n");
  EXPECT_EQ(reply_status(m.get()), 453);
  EXPECT_FALSE(reply_cseq(m.get()));
  EXPECT_EQ(reply_session(m.get()), "");
  EXPECT_FALSE(reply_transport(m.get()));
  EXPECT_FALSE(reply_audio_latency(m.get()));
}

// A SETUP reply is usable only with a server_port; the control and timing
// ports may be missing (0). Every malformed server_port leaves nowhere to
// send audio.
TEST(RtspReply, TransportNeedsAUsableServerPort) {
  // The ports are what read_transport gives, with 0 for one that is missing or malformed. The
  // usable flag is whether reply_transport returns ports at all.
  struct Case {
    const char *value;
    bool usable;
    uint16_t server, control, timing;
  };
  // Port numbers over 65535 must become 0 and not wrap round: 70000 cut to 16 bits would be 4464,
  // a port that looks real. One bad parameter does not spoil the others, so control_port=6001 is
  // still read beside it.
  const Case cases[] = {
      {"RTP/AVP/UDP;unicast;mode=record;server_port=6000;control_port=6001;timing_port=6002", true, 6000,
       6001, 6002},
      // What follows the timing port does not change it.
      {"RTP/AVP/UDP;unicast;mode=record;server_port=6000;control_port=6001;timing_port=6002;x=1", true, 6000,
       6001, 6002},
      {"RTP/AVP/UDP;unicast;mode=record;server_port=6000;timing_port=6002", true, 6000, 0, 6002},
      // The order a real receiver answers with: server_port last.
      {"RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=6001;timing_port=6002;server_port=6003",
       true, 6003, 6001, 6002},
      {"RTP/AVP/UDP;unicast;server_port=65535", true, 65535, 0, 0},
      {"RTP/AVP/UDP;unicast;mode=record;control_port=6001;timing_port=6002", false, 0, 6001, 6002},
      {"RTP/AVP/UDP;unicast;server_port=0;control_port=6001", false, 0, 6001, 0},
      {"RTP/AVP/UDP;unicast;server_port=70000;control_port=6001", false, 0, 6001, 0},
      {"RTP/AVP/UDP;unicast;server_port=65536", false, 0, 0, 0},
      {"RTP/AVP/UDP;unicast;server_port=abc;control_port=6001", false, 0, 6001, 0},
      {"RTP/AVP/UDP;unicast;server_port=;control_port=abc;timing_port=70000", false, 0, 0, 0},
      // Digits past 31 characters of a parameter are not read.
      {"server_port=00000000000000000000000000000006000", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    // Each value is read twice, alone and as part of a reply. The plain reader keeps the other
    // ports when server_port is bad, while the reply reader then returns nothing.
    TransportPorts p = read_transport(c.value);
    EXPECT_EQ(p.server_port, c.server);
    EXPECT_EQ(p.control_port, c.control);
    EXPECT_EQ(p.timing_port, c.timing);
    Msg m = reply(std::string("200 OK\r\nTransport: ") + c.value + "\r\n");
    auto ports = reply_transport(m.get());
    EXPECT_EQ(ports.has_value(), c.usable);
    // The text comes back unchanged even when the ports are unusable. An empty Transport header
    // gives an empty string, as against null when there is no message.
    EXPECT_STREQ(reply_transport_text(m.get()), c.value);
  }
}

TEST(RtspReply, AudioLatencyIsPlainDigitsUpToFiveSeconds) {
  // A value is taken whole or not at all: spaces around the digits are allowed, but "3000x" gives
  // nothing and not 3000. The limit itself passes and 220501, one frame more, does not.
  struct Case {
    const char *value;
    std::optional<uint32_t> frames;
  };
  // 220,500 frames are 5 s exactly.
  const Case cases[] = {
      {"88200", 88200},    {" 11025 ", 11025}, {"0", 0u},   {"220500", 220500}, {"220501", {}},
      {"99999999999", {}}, {"-1", {}},         {"+5", {}},  {"abc", {}},        {"3000x", {}},
      {"30 00", {}},       {"", {}},           {"   ", {}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(read_audio_latency(c.value), c.frames) << '"' << c.value << '"';
}

// CSeq is read more loosely than the latency: leading digits are enough, though a sign or letter
// in front gives nothing.
TEST(RtspReply, CseqAndSessionValues) {
  EXPECT_EQ(read_cseq("7"), 7u);
  EXPECT_EQ(read_cseq("  12"), 12u);
  EXPECT_EQ(read_cseq("4294967295"), 4294967295u);
  EXPECT_EQ(read_cseq("5;x"), 5u); // only the leading digits count
  // The result is wider than 32 bits so that a number too large stays too large. Cut to 32 bits,
  // 99999999999 would become 1215752191 and could match a real request.
  EXPECT_GT(read_cseq("99999999999").value(), uint64_t{UINT32_MAX});
  EXPECT_FALSE(read_cseq(""));
  EXPECT_FALSE(read_cseq("x1"));
  EXPECT_FALSE(read_cseq("-1"));

  EXPECT_EQ(read_session("1"), "1");
  // The id ends at the semicolon and loses the spaces on both sides. With nothing before the
  // semicolon, as in the next check, it is empty.
  EXPECT_EQ(read_session(" ABC ;timeout=60"), "ABC");
  EXPECT_EQ(read_session(";timeout=60"), "");
  EXPECT_EQ(read_session(""), "");
}

} // namespace
} // namespace zel
