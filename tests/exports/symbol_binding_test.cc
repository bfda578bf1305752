// libzelcast's calls to its own functions stay inside the library even when
// a library loaded before it exports the same short names: the executable
// links the decoy first, so the process-wide lookup finds the decoy's
// is_digit and GetTickCount before libzelcast's.
#include <gtest/gtest.h>

#include <cstring>

#include "http/http_msg.h"
#include "http/http_parser.h"
#include "rtp/rtp_server.h"
#include "rtp/rtp_time.h"
#include "runtime/speaker.h"

extern "C" int decoy_calls;

namespace {

TEST(SymbolBinding, DecoyComesFirstInTheProcess) {
  // The executable's own references do reach the decoy: the test below
  // would prove nothing otherwise.
  const int before = decoy_calls;
  EXPECT_FALSE(is_digit('7'));
  EXPECT_EQ(GetTickCount(), 0xFFFFFFFFu);
  EXPECT_EQ(decoy_calls, before + 2);
}

TEST(SymbolBinding, ParserUsesItsOwnDigitClass) {
  const int before = decoy_calls;
  zel_http_msg *msg = zel_http_msg_new();
  ASSERT_NE(msg, nullptr);
  zel_http_msg_set_protocol_identifier(msg, "RTSP");
  const char reply[] = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 4\r\n\r\nbody";
  EXPECT_EQ(zel_http_msg_load(msg, reply, static_cast<uint32_t>(std::strlen(reply))), 0u);
  EXPECT_EQ(zel_http_msg_get_status_code(msg), 200);
  EXPECT_EQ(zel_http_msg_get_content_length(msg), 4u);
  zel_http_msg_release(msg);
  EXPECT_EQ(decoy_calls, before);
}

TEST(SymbolBinding, SenderUsesItsOwnTickCount) {
  const int before = decoy_calls;
  zel_speaker *speaker = zel_speaker_new();
  ASSERT_NE(speaker, nullptr);
  rtp_server *server = rtp_server_new(speaker);
  ASSERT_NE(server, nullptr);
  rtp_server_release(server);
  zel_speaker_release(speaker);
  EXPECT_EQ(decoy_calls, before);
}

} // namespace
