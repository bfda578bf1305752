// Timing responder and clocks: the NTP conversion, the tick count, the reply
// built for each request, and the responder answering on loopback.
#include "rtp/rtp_time.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "rtp/timing_reply.h"
#include "rtp/udp.h"
#include "runtime/speaker.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;

// Widening to uint32_t before the shift matters: p[0] would otherwise promote to int, and shifting
// a byte of 0x80 or more by 24 would not fit in it.
uint32_t be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The first four bytes become the high half, so for an NTP timestamp the seconds sit above the
// fraction and two stamps can be compared as plain integers.
uint64_t be64(const uint8_t *p) {
  return uint64_t(be32(p)) << 32 | be32(p + 4);
}

// The seconds are Unix seconds plus 2208988800 (0x83AA7E80), the distance from 1900 to 1970. The
// fraction is approximated in integers as us * 4294 + (us * 1981 >> 11). For 1500000 that leaves
// us = 500000, so 2147000000 + 483642 = 2147483642 = 0x7FFFFFFA, six units short of an exact half.
TEST(NtpTime, ConvertsMicrosecondsInBothByteOrders) {
  struct Case {
    uint64_t usec;
    uint32_t seconds, fraction;
  };
  const Case cases[] = {
      {0, 0x83AA7E80u, 0},
      {1500000, 2208988801u, 0x7FFFFFFAu},
      {999999, 0x83AA7E80u, 4294962990u},
      {1700000000123456ull, uint32_t(1700000000ull + 2208988800ull),
       123456u * 4294u + ((123456u * 1981u) >> 11)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.usec);
    uint32_t host[2], be[2];
    EXPECT_EQ(get_rtptime_by_usec(c.usec, host), 0u);
    EXPECT_EQ(get_rtptime_by_usec_be(c.usec, be), 0u);
    EXPECT_EQ(host[0], c.seconds);
    EXPECT_EQ(host[1], c.fraction);
    // The _be variant must give the same two words, each already in network order, so a caller can
    // copy them straight into a packet.
    EXPECT_EQ(be[0], htonl(c.seconds));
    EXPECT_EQ(be[1], htonl(c.fraction));
  }
}

TEST(NtpTime, CurrentTimeFollowsWallClock) {
  uint32_t now[2], now_be[2];
  // Sampled before the conversions, which makes it a lower bound. The upper bound leaves two
  // seconds for a slow run.
  const uint64_t before = zel::wall_clock_usec();
  get_rtptime(now);
  get_rtptime_be(now_be);
  EXPECT_GE(now[0], uint32_t(before / 1000000 + 2208988800ull));
  EXPECT_LE(now[0], uint32_t(before / 1000000 + 2208988800ull + 2));
  // The two calls may straddle a second boundary, hence a difference of 1. The subtraction is
  // unsigned, so a second value behind the first would wrap to a huge number and fail.
  EXPECT_LE(ntohl(now_be[0]) - now[0], 1u);
}

TEST(TickCount, MillisecondsOfMonotonicClock) {
  // Seconds * 1000 plus whole milliseconds: 5000 + 250. In the next case 999999 ns is below one
  // millisecond and adds nothing, so 4294968000 - 4294967296 leaves 704.
  EXPECT_EQ(zel::tick_count_from({5, 250000000}), 5250u);
  EXPECT_EQ(zel::tick_count_from({4294968, 999999}), 704u); // cut to 32 bits
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint32_t t = GetTickCount();
  // Unsigned subtraction gives the elapsed time even if the 32-bit count rolls over between the
  // two readings.
  EXPECT_LE(t - zel::tick_count_from(ts), 100u);
}

// Each byte gets a different filler value, so a field copied from the wrong offset shows up in the
// comparisons. The size must be at least 2, because the first two bytes are overwritten
// afterwards.
std::vector<uint8_t> request(uint8_t type, size_t size = 32) {
  std::vector<uint8_t> r(size);
  for (size_t i = 0; i < size; ++i)
    r[i] = uint8_t(0x10 + i);
  r[0] = 0x80;
  r[1] = type;
  return r;
}

TEST(TimingReply, BuiltFromRequestOnlyForTimingType) {
  struct Case {
    uint8_t type;
    size_t size;
    size_t result;
    uint8_t reply_type;
  };
  // The reply type is the request type plus one, with or without the top bit. A longer request
  // still gives 32 bytes; one byte too few, another type, or a packet that is itself a reply gives
  // 0.
  const Case cases[] = {
      {0xD2, 32, 32, 0xD3}, {0x52, 32, 32, 0x53}, {0xD2, 48, 32, 0xD3},
      {0xD2, 31, 0, 0},     {0xD4, 32, 0, 0},     {0x53, 32, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " size " << c.size);
    const auto req = request(c.type, c.size);
    uint8_t reply[32] = {};
    ASSERT_EQ(zel::build_timing_reply(req, 1500000, 2000000, reply), c.result);
    if (!c.result) continue;
    EXPECT_EQ(reply[0], 0x80);
    EXPECT_EQ(reply[1], c.reply_type);
    // Bytes 2 to 7 are echoed unchanged, which lets the requester match the reply to its request.
    EXPECT_EQ(0, std::memcmp(reply + 2, req.data() + 2, 6));
    EXPECT_EQ(0, std::memcmp(reply + 8, req.data() + 24, 8)); // originate = their transmit time
    // The first time argument fills bytes 16 to 23 and the second bytes 24 to 31. Here 2000000 us
    // is exactly two seconds, so the last fraction is zero.
    EXPECT_EQ(be64(reply + 16), uint64_t(2208988801u) << 32 | 0x7FFFFFFAu);
    EXPECT_EQ(be64(reply + 24), uint64_t(2208988802u) << 32);
  }
  // The length has to be checked before the output is touched, since the reply pointer is null
  // here.
  EXPECT_EQ(zel::build_timing_reply({}, 0, 0, nullptr), 0u);
}

class Requester {
public:
  Requester() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one; the responder learns it from the datagram's source
    // address.
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  ~Requester() { close(fd_); }
  void send(uint16_t port, const std::vector<uint8_t> &bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  // The next datagram, or an empty vector after the time-out.
  std::vector<uint8_t> receive() {
    pollfd p{fd_, POLLIN, 0};
    // Polling first bounds the wait. A bare recv would hang the test whenever no reply is the
    // expected outcome.
    if (poll(&p, 1, int(zel::test::scaled(2000ms).count())) != 1) return {};
    std::vector<uint8_t> buf(2048);
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    // A failed recv returns -1, which is turned into an empty vector here instead of a huge size.
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  }

private:
  int fd_;
};

TEST(TimingResponder, AnswersRequestsOnLoopback) {
  rtp_time_server *server = rtp_time_server_new();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(rtp_time_server_get_port(server), 0);
  EXPECT_EQ(rtp_time_server_stop(server), ZEL_UDP_ERR_NOT_RUNNING);
  ASSERT_EQ(rtp_time_server_start(server), ZEL_UDP_OK);
  EXPECT_EQ(rtp_time_server_start(server), ZEL_UDP_ERR_START);
  const uint16_t port = rtp_time_server_get_port(server);
  ASSERT_NE(port, 0);

  Requester peer;
  peer.send(port, request(0xD2, 31)); // ignored: the first reply belongs to the next request
  auto req = request(0xD2);
  // These two bytes differ from the 0x12 0x13 filler of the short request, so the comparison of
  // bytes 2 to 7 shows which request was answered.
  req[2] = 0x00;
  req[3] = 0x07;
  peer.send(port, req);
  const auto reply = peer.receive();
  ASSERT_EQ(reply.size(), 32u);
  EXPECT_EQ(reply[1], 0xD3);
  EXPECT_EQ(0, std::memcmp(reply.data() + 2, req.data() + 2, 6));
  EXPECT_EQ(0, std::memcmp(reply.data() + 8, req.data() + 24, 8));
  uint32_t now[2];
  // Read after the reply has arrived, so neither stamp may be later than this second.
  get_rtptime(now);
  const uint64_t received = be64(reply.data() + 16), transmitted = be64(reply.data() + 24);
  EXPECT_LE(received, transmitted);
  EXPECT_LE(transmitted >> 32, uint64_t(now[0]));
  EXPECT_GE(received >> 32, uint64_t(now[0]) - 2);

  EXPECT_EQ(rtp_time_server_stop(server), ZEL_UDP_OK);
  rtp_time_server_release(server);
}

// With the speaker known, a request from any other address gets nothing, and
// the speaker's own still gets its reply.
TEST(TimingResponder, AnswersOnlyTheSpeaker) {
  zel_speaker *speaker = zel_speaker_new();
  rtp_time_server *server = rtp_time_server_new();
  ASSERT_NE(server, nullptr);
  zel::rtp_time_server_set_speaker(server, speaker);
  zel_speaker_release(speaker); // the responder holds its own reference
  struct Case {
    const char *speaker_ip, *from;
    bool answered;
  };
  for (const Case c : {Case{"", "127.0.0.1", false}, Case{"127.0.0.2", "127.0.0.1", false},
                       Case{"127.0.0.1", "127.0.0.1", true}, Case{"127.0.0.1", "127.0.0.10", false}}) {
    zel_speaker_set_ip(server->speaker, c.speaker_ip);
    EXPECT_EQ(zel::rtp_time_server_answers(server, c.from), c.answered) << c.speaker_ip << " " << c.from;
  }
  // On the socket; the address changes only while the responder is stopped.
  Requester peer;
  for (const char *ip : {"127.0.0.2", "127.0.0.1"}) {
    zel_speaker_set_ip(server->speaker, ip);
    ASSERT_EQ(rtp_time_server_start(server), ZEL_UDP_OK);
    peer.send(rtp_time_server_get_port(server), request(0xD2));
    EXPECT_EQ(peer.receive().size(), std::string(ip) == "127.0.0.1" ? 32u : 0u) << ip;
    ASSERT_EQ(rtp_time_server_stop(server), ZEL_UDP_OK);
  }
  rtp_time_server_release(server);
}

} // namespace
