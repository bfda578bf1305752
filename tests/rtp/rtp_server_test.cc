// Audio sender on loopback, with a plain socket standing in for the speaker:
// carry-over between calls, markers, the backlog and its resend walk, sync
// packets and start/stop results.
#include "rtp/rtp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "rtp/rtp_time.h"
#include "runtime/memory.h"
#include "runtime/speaker.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A loopback socket playing the speaker's audio port.
class FakeSpeaker {
public:
  FakeSpeaker() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    int big = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~FakeSpeaker() { close(fd_); }
  uint16_t port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
  }
  void send(uint16_t to, const Bytes &bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  // The next datagram, or empty after `wait`.
  Bytes receive(std::chrono::milliseconds wait = 2000ms) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(zel::test::scaled(wait).count())) != 1) return {};
    Bytes buf(4096);
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  }
  std::vector<Bytes> receive_all(size_t n) const {
    std::vector<Bytes> got;
    while (got.size() < n) {
      Bytes b = receive();
      if (b.empty()) break;
      got.push_back(std::move(b));
    }
    return got;
  }

private:
  int fd_;
};

uint16_t seq_of(const Bytes &p) {
  return uint16_t(p[2] << 8 | p[3]);
}

// Little-endian samples numbered from `from`, so every packet's content shows
// where it was cut.
Bytes samples(uint32_t count, uint32_t from = 0) {
  Bytes pcm(size_t(count) * 2);
  for (uint32_t i = 0; i < count; ++i) {
    pcm[2 * i] = uint8_t(from + i);
    pcm[2 * i + 1] = uint8_t((from + i) >> 8);
  }
  return pcm;
}

// The sequence numbers first, first + 1, ... (n of them, modulo 65,536).
std::vector<uint16_t> numbers(uint16_t first, uint32_t n) {
  std::vector<uint16_t> out;
  for (uint32_t i = 0; i < n; ++i)
    out.push_back(uint16_t(first + i));
  return out;
}

// Sample number `index` of a PCM packet's payload (big-endian on the wire).
uint16_t sample_at(const Bytes &packet, size_t index) {
  return uint16_t(packet[12 + 2 * index] << 8 | packet[12 + 2 * index + 1]);
}

class RtpServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    speaker_ = zel_speaker_new();
    zel_speaker_set_ip(speaker_, "127.0.0.1");
    zel_speaker_set_sample_rate(speaker_, 44100);
    zel_speaker_set_server_port(speaker_, peer_.port());
    server_ = rtp_server_new(speaker_);
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(rtp_server_start(server_), ZEL_RTP_OK);
  }
  void TearDown() override {
    rtp_server_release(server_);
    zel_speaker_release(speaker_);
  }
  uint32_t send(const Bytes &pcm, int first = 0) {
    return rtp_server_send_chunk(server_, "127.0.0.1", peer_.port(), pcm.data(), uint32_t(pcm.size() / 2),
                                 first);
  }
  // The numbers of the packets held, oldest first.
  std::vector<uint16_t> backlog_seqs() {
    std::vector<uint16_t> seqs;
    const zel::RtpBacklog &b = *server_->backlog;
    for (uint32_t k = b.span; k-- > 0;) {
      const auto seq = uint16_t(b.newest - k);
      const zel::RtpBacklogSlot &slot = b.slots[seq % zel::kRtpBacklogSlots];
      if (slot.size && slot.seq == seq) seqs.push_back(seq);
    }
    return seqs;
  }
  // Fills the backlog with `n` packets numbered from `first`, sent nowhere.
  void fill_backlog(uint16_t first, uint32_t n) {
    server_->next_sequence_number = first;
    ASSERT_EQ(rtp_server_send_chunk(server_, "bad address", 1, samples(704 * n).data(), 704 * n, 0),
              ZEL_RTP_OK);
  }

  FakeSpeaker peer_;
  zel_speaker *speaker_ = nullptr;
  rtp_server *server_ = nullptr;
};

TEST_F(RtpServerTest, StartStopResults) {
  EXPECT_NE(rtp_server_get_port(server_), 0);
  EXPECT_EQ(rtp_server_start(server_), ZEL_RTP_ERR_RUNNING);
  EXPECT_EQ(rtp_server_stop(server_), ZEL_RTP_OK);
  EXPECT_EQ(rtp_server_stop(server_), ZEL_RTP_ERR_NOT_RUNNING);
  EXPECT_EQ(rtp_server_start(server_), ZEL_RTP_OK);
}

TEST_F(RtpServerTest, NewSenderHasRandomKeyAndSeededCounters) {
  EXPECT_LT(rtp_server_get_sequence_number(server_), 8192);
  EXPECT_LT(rtp_server_get_timestamp(server_), 100000000u);
  rtp_server *other = rtp_server_new(speaker_);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(0, std::memcmp(rtp_server_get_aes_key(server_), rtp_server_get_aes_key(other), 16));
  EXPECT_NE(0, std::memcmp(rtp_server_get_aes_iv(server_), rtp_server_get_aes_iv(other), 16));
  EXPECT_NE(0, std::memcmp(rtp_server_get_aes_key(server_), rtp_server_get_aes_iv(server_), 16));
  rtp_server_release(other);
}

TEST_F(RtpServerTest, AllocationFailuresAtCreationYieldNull) {
  rtp_server *made = nullptr;
  long n = 0;
  for (; n < 200 && !made; ++n) {
    zel::test_fail_allocations_after(n);
    made = rtp_server_new(speaker_);
    zel::test_fail_allocations_after(-1);
  }
  EXPECT_GT(n, 5);
  ASSERT_NE(made, nullptr);
  rtp_server_release(made);
}

TEST_F(RtpServerTest, CarriesSamplesOverUntilAPacketIsFull) {
  const uint16_t seq = rtp_server_get_sequence_number(server_);
  const uint32_t ts = rtp_server_get_timestamp(server_);
  const Bytes all = samples(704);
  EXPECT_EQ(send(Bytes(all.begin(), all.begin() + 1000)), 1u);
  EXPECT_EQ(server_->carry_count, 500);
  EXPECT_EQ(send(Bytes(all.begin() + 1000, all.end())), 0u);
  EXPECT_EQ(server_->carry_count, 0);
  const Bytes p = peer_.receive();
  ASSERT_EQ(p.size(), 1420u);
  EXPECT_EQ(seq_of(p), seq);
  for (size_t i = 0; i < 704; ++i)
    ASSERT_EQ(sample_at(p, i), i) << i;
  EXPECT_EQ(rtp_server_get_timestamp(server_), ts + 352);
  EXPECT_TRUE(peer_.receive(50ms).empty());
}

TEST_F(RtpServerTest, CarriedSamplesLeadTheNextCallsPackets) {
  ASSERT_EQ(send(samples(100)), 1u);
  ASSERT_EQ(send(samples(2816, 100)), 0u);
  EXPECT_EQ(server_->carry_count, 100);
  const auto got = peer_.receive_all(4);
  ASSERT_EQ(got.size(), 4u);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(sample_at(got[k], 0), k * 704);
    EXPECT_EQ(sample_at(got[k], 703), k * 704 + 703);
    if (k) {
      EXPECT_EQ(uint16_t(seq_of(got[k]) - seq_of(got[k - 1])), 1);
    }
  }
  // The 100 samples left over open the next packet.
  ASSERT_EQ(send(samples(604, 2916)), 0u);
  const Bytes next = peer_.receive();
  ASSERT_EQ(next.size(), 1420u);
  EXPECT_EQ(sample_at(next, 0), 2816);
  EXPECT_EQ(sample_at(next, 703), 2816 + 703);
}

TEST_F(RtpServerTest, WholePacketsLeaveNothingCarriedAndInputIntact) {
  const Bytes pcm = samples(704 * 3);
  const Bytes copy = pcm;
  ASSERT_EQ(send(pcm), 0u);
  EXPECT_EQ(pcm, copy);
  EXPECT_EQ(server_->carry_count, 0);
  EXPECT_EQ(peer_.receive_all(3).size(), 3u);
  EXPECT_EQ(rtp_server_send_chunk(server_, "127.0.0.1", peer_.port(), pcm.data(), 0, 1),
            ZEL_RTP_NOTHING_SENT);
}

TEST_F(RtpServerTest, MarkerOnlyOnFirstPacketWhenAsked) {
  struct Case {
    int first;
    uint8_t byte1[3];
  };
  for (const Case c : {Case{1, {0xE0, 0x60, 0x60}}, Case{0, {0x60, 0x60, 0x60}}, Case{2, {0x60, 0x60, 0x60}},
                       Case{3, {0xE0, 0x60, 0x60}}}) {
    SCOPED_TRACE(c.first);
    ASSERT_EQ(send(samples(704 * 3), c.first), 0u);
    const auto got = peer_.receive_all(3);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(got[i][1], c.byte1[i]);
  }
}

TEST_F(RtpServerTest, FailedSendKeepsPacketsForResend) {
  ASSERT_EQ(rtp_server_send_chunk(server_, "bad address", peer_.port(), samples(1408).data(), 1408, 0),
            ZEL_RTP_OK);
  EXPECT_EQ(backlog_seqs().size(), 2u);
}

TEST_F(RtpServerTest, BacklogKeepsNewestThousand) {
  fill_backlog(0, 1001);
  EXPECT_EQ(backlog_seqs(), numbers(1, 1000));
  // Every packet the sender builds fits a slot: PCM and the largest ALAC
  // frame, padded for AES.
  const uint32_t alac = (std::max(server_->encoder->MaxOutputBytes(), 1408u) + 15) / 16 * 16;
  EXPECT_LE(12 + alac, zel::kRtpMaxPacketBytes);
}

// Collects the packets the control handler selects, without a socket.
struct Sink {
  std::vector<Bytes> sent;
  static void put(void *ctx, const uint8_t *bytes, uint32_t size) {
    static_cast<Sink *>(ctx)->sent.emplace_back(bytes, bytes + size);
  }
  std::vector<uint16_t> seqs() const {
    std::vector<uint16_t> out;
    for (const Bytes &p : sent)
      out.push_back(seq_of(p));
    return out;
  }
};

Bytes resend_request(uint16_t first, uint16_t count, uint8_t type = 0xD5) {
  return {0x80, type, 0, 1, uint8_t(first >> 8), uint8_t(first), uint8_t(count >> 8), uint8_t(count)};
}

TEST_F(RtpServerTest, ResendSelectsTheRangeAndLogsAtDebug) {
  fill_backlog(998, 10); // 998 to 1007
  struct Case {
    Bytes request;
    std::vector<uint16_t> sent;
    std::string log;
  };
  const Case cases[] = {
      {resend_request(1000, 3), {1000, 1001, 1002}, "rtp_server read: 8\nresend 1000-1002 to 127.0.0.1\n"},
      {resend_request(1000, 0), {}, "rtp_server read: 8\n"},
      {resend_request(1005, 10),
       {1005, 1006, 1007},
       "rtp_server read: 8\nresend 1005-1014 to 127.0.0.1\nnot found 1008\n"},
      {resend_request(990, 3), {}, "rtp_server read: 8\nresend 990-992 to 127.0.0.1\nnot found 990\n"},
      {resend_request(1000, 3, 0x56), {}, "rtp_server read: 8\n"},
      {Bytes{0x80, 0xD5, 0, 1, 0x03, 0xE8, 0}, {}, "rtp_server read: 7\n"},
  };
  for (const Case &c : cases) {
    Sink sink;
    zel::test::LogCapture log;
    zel::rtp_server_handle_control(server_, c.request, "127.0.0.1", 7000, Sink::put, &sink);
    EXPECT_EQ(log.text(), c.log);
    for (const auto &line : log.entries())
      EXPECT_EQ(line.first, zel::LogLevel::debug) << line.second;
    EXPECT_EQ(sink.seqs(), c.sent) << c.log;
  }
}

// 1,100 packets from 65,000: the newest thousand (65,100 to 563) are held
// and found by number on both sides of the wrap.
TEST_F(RtpServerTest, ResendFindsPacketsAcrossTheWrap) {
  fill_backlog(65000, 1100);
  ASSERT_EQ(backlog_seqs(), numbers(65100, 1000));
  struct Case {
    uint16_t first, count;
    std::vector<uint16_t> sent;
  };
  const Case cases[] = {
      {65530, 12, numbers(65530, 12)}, // crosses the wrap
      {0, 2, {0, 1}},
      {65500, 100, numbers(65500, 100)},
      {65098, 4, {65100, 65101}},     // the oldest two are gone
      {560, 8, {560, 561, 562, 563}}, // the newest, then not yet sent
  };
  for (const Case &c : cases) {
    Sink sink;
    zel::test::LogCapture log;
    zel::rtp_server_handle_control(server_, resend_request(c.first, c.count), "127.0.0.1", 7000, Sink::put,
                                   &sink);
    EXPECT_EQ(sink.seqs(), c.sent) << c.first;
  }
}

// A number that was never kept (a build that failed uses up its number) is
// not found, although its slot holds the packet of 1,024 numbers before.
TEST_F(RtpServerTest, ANumberNeverKeptIsNotFound) {
  fill_backlog(64500, 1049); // 64,500 to 12
  server_->next_sequence_number = 14;
  ASSERT_EQ(send(samples(704)), 0u);
  Sink sink;
  zel::test::LogCapture log;
  zel::rtp_server_handle_control(server_, resend_request(12, 3), "127.0.0.1", 7000, Sink::put, &sink);
  EXPECT_EQ(sink.seqs(), (std::vector<uint16_t>{12, 14}));
  EXPECT_NE(log.text().find("not found 13\n"), std::string::npos) << log.text();
}

TEST_F(RtpServerTest, ResendRequestsOnlyFromTheSpeakersAddressAndControlPort) {
  fill_backlog(100, 4);
  struct Case {
    const char *ip;
    uint16_t ctrl_port, from_port;
    size_t sent;
  };
  for (const Case c :
       {Case{"10.1.2.3", 0, 7000, 0}, Case{"127.0.0.1", 0, 7000, 2}, Case{"127.0.0.1", 7001, 7000, 0},
        Case{"127.0.0.1", 7001, 7001, 2}, Case{"127.0.0.10", 7001, 7001, 0}}) {
    zel_speaker_set_ctrl_port(speaker_, c.ctrl_port);
    Sink sink;
    zel::test::LogCapture log;
    zel::rtp_server_handle_control(server_, resend_request(101, 2), c.ip, c.from_port, Sink::put, &sink);
    EXPECT_EQ(sink.sent.size(), c.sent) << c.ip << " " << c.ctrl_port << " " << c.from_port;
  }
}

// A request for the whole sequence space gets at most the cap, and the
// long-range budget then runs dry while short requests still get answers.
TEST_F(RtpServerTest, MaximalRequestsAreCutAndBudgeted) {
  fill_backlog(0, 1000);
  Sink sink;
  zel::test::LogCapture log;
  zel::rtp_server_handle_control(server_, resend_request(0, 65535), "127.0.0.1", 7000, Sink::put, &sink);
  EXPECT_EQ(sink.seqs(), numbers(0, zel::kResendMaxPackets));
  EXPECT_NE(log.text().find("resend request for 65535 packets cut to 128\n"), std::string::npos);
  size_t total = sink.sent.size();
  for (int i = 0; i < 100; ++i)
    zel::rtp_server_handle_control(server_, resend_request(0, 65535), "127.0.0.1", 7000, Sink::put, &sink);
  // The burst plus what a test machine's slowness lets trickle in.
  EXPECT_LT(sink.sent.size(), size_t(zel::kResendLongBurstPackets + 100));
  total = sink.sent.size();
  zel::rtp_server_handle_control(server_, resend_request(500, 1), "127.0.0.1", 7000, Sink::put, &sink);
  ASSERT_EQ(sink.sent.size(), total + 1);
  EXPECT_EQ(seq_of(sink.sent.back()), 500);
}

TEST_F(RtpServerTest, BudgetsRefillAtTheirRate) {
  using zel::take_resend_budget;
  const uint64_t t0 = 1000000;
  const uint32_t long_burst = zel::kResendLongBurstPackets, short_burst = zel::kResendShortBurstPackets;
  EXPECT_EQ(take_resend_budget(server_, 128, t0), 128);
  EXPECT_EQ(take_resend_budget(server_, 128, t0), uint16_t(long_burst - 128));
  EXPECT_EQ(take_resend_budget(server_, 128, t0), 0);
  EXPECT_EQ(take_resend_budget(server_, 8, t0), 8); // the short budget is apart
  // 100 ms later: a tenth of a second's rate.
  EXPECT_EQ(take_resend_budget(server_, 128, t0 + 100000), uint16_t(zel::kResendPacketsPerSecond / 10));
  // Long after: never more than the burst.
  uint32_t got = 0;
  while (uint16_t n = take_resend_budget(server_, 8, t0 + 60000000))
    got += n;
  EXPECT_EQ(got, short_burst);
  EXPECT_EQ(take_resend_budget(server_, 128, t0 + 60000000), 128);
  EXPECT_EQ(take_resend_budget(server_, 128, t0 + 60000000), uint16_t(long_burst - 128));
}

// A resend whose send is slow (a sink that waits here) must not hold up the
// pump: the backlog is locked only to copy a packet out, never across a send.
TEST_F(RtpServerTest, PumpNeverWaitsForAResendInProgress) {
  fill_backlog(0, 10);
  struct Blocking {
    std::promise<void> entered;
    std::promise<void> release;
    static void put(void *ctx, const uint8_t *, uint32_t) {
      auto *self = static_cast<Blocking *>(ctx);
      self->entered.set_value();
      self->release.get_future().wait();
    }
  } blocking;
  std::thread resend([&] {
    zel::rtp_server_handle_control(server_, resend_request(3, 1), "127.0.0.1", 7000, Blocking::put,
                                   &blocking);
  });
  blocking.entered.get_future().wait();
  auto pump = std::async(std::launch::async, [&] { return send(samples(704 * 4)); });
  const bool prompt = pump.wait_for(zel::test::scaled(5000ms)) == std::future_status::ready;
  blocking.release.set_value();
  resend.join();
  EXPECT_TRUE(prompt) << "the pump waited for a resend";
  EXPECT_EQ(pump.get(), 0u);
}

TEST_F(RtpServerTest, SpeakerRequestGetsPacketsUnchangedOnAudioPort) {
  ASSERT_EQ(send(samples(704 * 3), 1), 0u);
  const auto original = peer_.receive_all(3);
  ASSERT_EQ(original.size(), 3u);
  zel::test::LogCapture log;
  peer_.send(rtp_server_get_port(server_), resend_request(seq_of(original[0]), 2));
  const auto again = peer_.receive_all(2);
  ASSERT_EQ(rtp_server_stop(server_), ZEL_RTP_OK); // the receive thread has logged everything
  const std::string out = log.text();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0], original[0]); // marker and all, byte for byte
  EXPECT_EQ(again[1], original[1]);
  EXPECT_NE(out.find("resend " + std::to_string(seq_of(original[0])) + "-" +
                     std::to_string(seq_of(original[1])) + " to 127.0.0.1\n"),
            std::string::npos)
      << out;
}

TEST(SyncPacket, BytesOfExample) {
  const uint32_t ntp[2] = {htonl(0x83AA7E81u), htonl(0x7FFFFFFAu)};
  uint8_t out[20];
  zel::build_sync_packet(100000, 44100, 1, ntp, out);
  const uint8_t expect[20] = {0x90, 0xD4, 0x00, 0x07, 0x00, 0x00, 0xD8, 0xFC, 0x83, 0xAA,
                              0x7E, 0x81, 0x7F, 0xFF, 0xFF, 0xFA, 0x00, 0x01, 0x86, 0xA0};
  EXPECT_EQ(0, std::memcmp(out, expect, 20));
  zel::build_sync_packet(100, 44100, 0, ntp, out);
  EXPECT_EQ(out[0], 0x80);
  EXPECT_EQ(uint32_t(out[4] << 24 | out[5] << 16 | out[6] << 8 | out[7]), 100u - 352u - 44100u); // wraps
}

TEST_F(RtpServerTest, SyncPacketGoesToGivenPortWithCurrentTime) {
  server_->next_timestamp = 100000;
  uint32_t before[2];
  get_rtptime(before);
  EXPECT_EQ(rtp_server_send_sync(server_, "127.0.0.1", peer_.port(), 1), ZEL_RTP_OK);
  const Bytes p = peer_.receive();
  ASSERT_EQ(p.size(), 20u);
  const uint8_t head[8] = {0x90, 0xD4, 0x00, 0x07, 0x00, 0x00, 0xD8, 0xFC};
  EXPECT_EQ(0, std::memcmp(p.data(), head, 8));
  const uint32_t secs = uint32_t(p[8] << 24 | p[9] << 16 | p[10] << 8 | p[11]);
  EXPECT_GE(secs, before[0]);
  EXPECT_LE(secs, before[0] + 2);
}

} // namespace

namespace {

// Packets built ahead leave only when sent, numbered then: a drop forgets
// them without using a number, the room is the backlog's free slots, and
// what was taken but not sent is counted.
TEST_F(RtpServerTest, PreparedPacketsAreNumberedWhenSentAndDroppedWithoutAGap) {
  const uint16_t seq = rtp_server_get_sequence_number(server_);
  const uint32_t ts = rtp_server_get_timestamp(server_);
  EXPECT_EQ(zel::rtp_server_prepare_room(server_), zel::kRtpPreparedMax);
  ASSERT_EQ(zel::rtp_server_prepare(server_, samples(704 * 3 + 10).data(), 704 * 3 + 10), 704u * 3 + 10);
  EXPECT_EQ(zel::rtp_server_unsent_samples(server_), 704u * 3 + 10);
  EXPECT_TRUE(peer_.receive(50ms).empty()); // nothing leaves while built ahead
  EXPECT_EQ(rtp_server_get_sequence_number(server_), seq);
  ASSERT_EQ(zel::rtp_server_send_prepared(server_, "127.0.0.1", peer_.port(), 2, 1), 2u);
  const auto got = peer_.receive_all(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(seq_of(got[0]), seq);
  EXPECT_EQ(got[0][1], 0xE0); // the marker on the first of the send
  EXPECT_EQ(got[1][1], 0x60);
  EXPECT_EQ(seq_of(got[1]), uint16_t(seq + 1));
  EXPECT_EQ(sample_at(got[1], 0), 704);
  EXPECT_EQ(rtp_server_get_timestamp(server_), ts + 2 * 352);
  EXPECT_EQ(zel::rtp_server_drop_remainder(server_), 704u + 10);
  EXPECT_EQ(zel::rtp_server_unsent_samples(server_), 0u);
  // The next packet follows the last one sent, numbers and backlog alike.
  ASSERT_EQ(send(samples(704, 5000)), 0u);
  const Bytes next = peer_.receive();
  ASSERT_EQ(next.size(), 1420u);
  EXPECT_EQ(seq_of(next), uint16_t(seq + 2));
  EXPECT_EQ(sample_at(next, 0), 5000);
  EXPECT_EQ(backlog_seqs(), numbers(seq, 3));
}

TEST_F(RtpServerTest, PrepareStopsAtTheRoomAndKeepsTheBacklogWhole) {
  fill_backlog(0, 1000);
  const uint64_t want = 704u * (zel::kRtpPreparedMax + 3);
  const uint64_t taken = zel::rtp_server_prepare(server_, samples(uint32_t(want)).data(), want);
  EXPECT_EQ(taken, 704u * zel::kRtpPreparedMax);
  EXPECT_EQ(zel::rtp_server_prepare_room(server_), 0u);
  // The 1,000 kept are untouched by the packets built ahead.
  EXPECT_EQ(backlog_seqs(), numbers(0, 1000));
  EXPECT_EQ(zel::rtp_server_send_prepared(server_, "bad address", 1, 100, 0), zel::kRtpPreparedMax);
  EXPECT_EQ(backlog_seqs(), numbers(zel::kRtpPreparedMax, 1000));
}

// A port that nobody listens on answers with ICMP port unreachable; the
// sends after it see the refusal, and only refusals that persist count.
TEST_F(RtpServerTest, RefusedAudioPortIsNotedAndJudgedOverTime) {
  uint16_t closed = 0;
  {
    FakeSpeaker gone;
    closed = gone.port();
  }
  for (int i = 0; i < 50 && server_->refused_last_ms == 0; ++i) {
    rtp_server_send_chunk(server_, "127.0.0.1", closed, samples(704).data(), 704, 0);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(server_->refused_last_ms, 0u);
  struct Case {
    uint64_t first, last, now, expect;
  };
  for (const Case c : {Case{1000, 1000, 1000, 0}, Case{1000, 3500, 3600, 2500}, Case{1000, 3500, 4600, 0},
                       Case{0, 0, 5000, 0}}) {
    SCOPED_TRACE(c.now);
    server_->refused_first_ms = c.first;
    server_->refused_last_ms = c.last;
    EXPECT_EQ(zel::rtp_server_refused_for_ms(server_, c.now), c.expect);
  }
}

} // namespace
