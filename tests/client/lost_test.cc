// A speaker that goes away while a session is open, and calls from another
// thread that must not wait behind a play that is still waiting.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "audio/audio_reader.h"
#include "rtp/rtp_time.h"
#include "rtsp/rtsp_client.h"
#include "tests/client/client_fixture.h"

#include "client/group.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Closed and reset connections are noticed at once (the watch looks five
// times a second); the session is released, the event comes once with the
// reason and the speaker's address, and resume plays on from about where the
// listener was.
TEST_F(ClientTest, SpeakerThatGoesAwayIsNoticedOnceAndResumeGoesOn) {
  struct Case {
    bool reset;
    const char *reason;
  };
  for (Case c : {Case{false, "connection closed"}, Case{true, "connection reset"}}) {
    SCOPED_TRACE(c.reason);
    FakeSpeaker fake;
    EventLog events;
    zelcast_client *cl = zelcast_client_new();
    zelcast_client_set_event_listener(cl, EventLog::listener, &events);
    ASSERT_EQ(zelcast_client_connect(cl, "127.0.0.1", fake.rtsp_port(), 2000), 0u);
    ASSERT_EQ(zelcast_client_play_audio(cl, source("lost", 20.0).c_str(), 0, -20.0f), 0u);
    ASSERT_TRUE(fake.wait_for_audio(400, scaled(6000ms))); // 3.2 s sent, about 1.9 s heard
    auto lost_at = Clock::now();
    fake.drop_connection(c.reset);
    ASSERT_TRUE(events.wait_for(ZELCAST_EVENT_CONNECTION_LOST, scaled(2000ms)));
    EXPECT_LT(Clock::now() - lost_at, scaled(2000ms));
    EXPECT_EQ(zelcast_client_isconnected(cl), 0);
    auto ev = events.events();
    EXPECT_EQ(ev.back().text1, c.reason);
    EXPECT_EQ(ev.back().text2, "127.0.0.1");
    // Streaming stopped with the session: no more audio after the loss.
    std::this_thread::sleep_for(300ms);
    size_t after = fake.audio_count();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(fake.audio_count(), after);
    EXPECT_EQ(events.count(ZELCAST_EVENT_CONNECTION_LOST), 1u);

    // Resume reconnects and goes on from before the point of loss (the
    // speaker's unplayed lead is replayed), not from the start.
    fake.clear_datagrams();
    size_t records = 0;
    for (const auto &m : fake.methods())
      records += m == "RECORD";
    ASSERT_EQ(zelcast_client_resume(cl), 0u);
    EXPECT_EQ(zelcast_client_isconnected(cl), 1);
    ASSERT_TRUE(fake.wait_for("RECORD", records + 1, scaled(3000ms)));
    ASSERT_TRUE(fake.wait_for_audio(kLeadInPackets + 2, scaled(3000ms)));
    uint32_t index = first_frame_index(FakeSpeaker::payload(fake.audio()[kLeadInPackets]));
    EXPECT_GE(index, 1u * 44100u);
    EXPECT_LE(index, 3u * 44100u);
    zelcast_client_release(cl);
  }
}

TEST_F(ClientTest, DisconnectAndStopAfterALossChangeNothingMore) {
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, source("lost_then", 5.0).c_str(), 0, -20.0f), 0u);
  ASSERT_TRUE(speaker.wait_for_audio(10, scaled(3000ms)));
  speaker.drop_connection();
  ASSERT_TRUE(log.wait_for(ZELCAST_EVENT_CONNECTION_LOST, scaled(2000ms)));
  EXPECT_EQ(zelcast_client_disconnect(client), ZELCAST_ERR_NOT_CONNECTED);
  EXPECT_EQ(zelcast_client_stop(client), ZELCAST_ERR_NOT_CONNECTED);
  EXPECT_EQ(log.count(ZELCAST_EVENT_CONNECTION_LOST), 1u);
  EXPECT_EQ(log.count(ZELCAST_EVENT_STOPPED), 0u);
}

// A speaker that sent timing requests and then stops: after a quiet spell
// it is asked with OPTIONS; an answer keeps the session, none loses it.
TEST_F(ClientTest, SilentSpeakerIsAskedAndLostWhenItDoesNotAnswer) {
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, source("silent", 40.0).c_str(), 0, -20.0f), 0u);
  std::vector<uint8_t> request(32, 0);
  request[0] = 0x80;
  request[1] = 0xD2;
  uint16_t timing_port = rtp_time_server_get_port(client->time_server);
  for (int i = 0; i < 3; ++i) {
    speaker.send_from_control(timing_port, request);
    std::this_thread::sleep_for(100ms);
  }
  auto quiet = Clock::now();
  ASSERT_TRUE(speaker.wait_for("OPTIONS", 2, scaled(12000ms)));
  auto asked = Clock::now() - quiet;
  EXPECT_GE(asked, 7500ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(zelcast_client_isconnected(client), 1);
  EXPECT_EQ(log.count(ZELCAST_EVENT_CONNECTION_LOST), 0u);
  speaker.set_silent("OPTIONS");
  ASSERT_TRUE(log.wait_for(ZELCAST_EVENT_CONNECTION_LOST, scaled(15000ms)));
  EXPECT_EQ(log.events().back().text1, "speaker silent");
  EXPECT_EQ(zelcast_client_isconnected(client), 0);
}

// A network source whose server accepts and never answers: the open waits
// inside the decoder's I/O, and another thread's disconnect ends it.
TEST_F(ClientTest, DisconnectEndsAPlayWaitingForANetworkSource) {
  int server = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(server, 4), 0);
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/song.mp3";
  ASSERT_EQ(connect(), 0u);
  std::atomic<uint32_t> result{99};
  std::thread player([&] { result = zelcast_client_play_audio(client, url.c_str(), 0, -20.0f); });
  std::this_thread::sleep_for(300ms);
  auto t0 = Clock::now();
  EXPECT_EQ(zelcast_client_isconnected(client), 1);
  EXPECT_EQ(zelcast_client_disconnect(client), 0u);
  EXPECT_LT(Clock::now() - t0, scaled(100ms));
  player.join();
  EXPECT_EQ(result.load(), ZELCAST_ERR_ABORTED);
  close(server);
}

// A listener may release the last reference inside the loss event.
TEST(ClientLoss, LastReleaseInsideTheLossEvent) {
  FakeSpeaker fake;
  std::atomic<bool> released{false};
  zelcast_client *cl = zelcast_client_new();
  zelcast_client_set_event_listener(
      cl,
      [](zelcast_client *c, uint32_t code, const char *, const char *, void *data) {
        if (code != ZELCAST_EVENT_CONNECTION_LOST) return;
        zelcast_client_release(c);
        static_cast<std::atomic<bool> *>(data)->store(true);
      },
      &released);
  ASSERT_EQ(zelcast_client_connect(cl, "127.0.0.1", fake.rtsp_port(), 2000), 0u);
  fake.drop_connection();
  auto until = Clock::now() + scaled(3000ms);
  while (!released && Clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(released);
}

// A play waiting for a speaker that does not answer: another thread sees
// isconnected at once and its disconnect (or release) ends the play within
// 100 ms, which then reports that it was ended.
TEST_F(ClientTest, DisconnectFromAnotherThreadEndsAWaitingPlay) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "release" : "disconnect");
    FakeSpeaker fake;
    fake.set_silent("ANNOUNCE");
    zelcast_client *cl = zelcast_client_new();
    ASSERT_EQ(zelcast_client_connect(cl, "127.0.0.1", fake.rtsp_port(), 2000), 0u);
    std::string path = source("waiting", 2.0);
    std::atomic<uint32_t> result{99};
    std::thread player([&] { result = zelcast_client_play_audio(cl, path.c_str(), 0, -20.0f); });
    ASSERT_TRUE(fake.wait_for("ANNOUNCE", 1, scaled(3000ms)));
    std::this_thread::sleep_for(100ms);
    auto t0 = Clock::now();
    EXPECT_EQ(zelcast_client_isconnected(cl), 1);
    EXPECT_LT(Clock::now() - t0, 50ms);
    t0 = Clock::now();
    if (release) {
      zelcast_client_release(cl);
    } else {
      EXPECT_EQ(zelcast_client_disconnect(cl), 0u);
    }
    EXPECT_LT(Clock::now() - t0, scaled(100ms));
    player.join();
    EXPECT_EQ(result.load(), ZELCAST_ERR_ABORTED);
    if (!release) {
      EXPECT_EQ(zelcast_client_isconnected(cl), 0);
      // The client is usable again: a play reconnects.
      fake.set_silent("ANNOUNCE", false);
      EXPECT_EQ(zelcast_client_play_audio(cl, path.c_str(), 0, -20.0f), 0u);
      zelcast_client_release(cl);
    }
  }
}

// Inputs that would block or spin: a FIFO without a writer (or with one that
// writes nothing) fails within the I/O deadline, another thread's disconnect
// ends its open at once, and a file of zeros is refused without a long scan.
TEST_F(ClientTest, InputsThatBlockOrSpinFailWithinTheDeadline) {
  audio_reader_set_io_timeout_for_test(1000);
  ASSERT_EQ(connect(), 0u);
  std::string fifo = binary_dir() + "/fifo." + std::to_string(getpid());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  files.push_back(fifo);
  auto t0 = Clock::now();
  EXPECT_EQ(zelcast_client_play_audio(client, fifo.c_str(), 0, -20.0f), ZELCAST_ERR_OPEN_SOURCE);
  EXPECT_LT(Clock::now() - t0, scaled(3000ms));
  {
    // A writer that holds the FIFO open and writes nothing.
    int writer_fd = -1;
    std::thread writer([&] { writer_fd = open(fifo.c_str(), O_WRONLY); });
    t0 = Clock::now();
    EXPECT_EQ(zelcast_client_play_audio(client, fifo.c_str(), 0, -20.0f), ZELCAST_ERR_OPEN_SOURCE);
    EXPECT_LT(Clock::now() - t0, scaled(3000ms));
    writer.join();
    if (writer_fd >= 0) close(writer_fd);
  }
  audio_reader_set_io_timeout_for_test(0);
  std::atomic<uint32_t> result{99};
  std::thread player([&] { result = zelcast_client_play_audio(client, fifo.c_str(), 0, -20.0f); });
  std::this_thread::sleep_for(200ms);
  t0 = Clock::now();
  EXPECT_EQ(zelcast_client_disconnect(client), 0u);
  EXPECT_LT(Clock::now() - t0, scaled(100ms));
  player.join();
  EXPECT_EQ(result.load(), ZELCAST_ERR_ABORTED);

  ASSERT_EQ(connect(), 0u);
  std::string zeros = binary_dir() + "/zeros." + std::to_string(getpid()) + ".wav";
  files.push_back(zeros);
  {
    // 1 GiB of zeros, sparse on disk.
    std::ofstream out(zeros, std::ios::binary);
    out.seekp((1ll << 30) - 1);
    out.put('\0');
  }
  t0 = Clock::now();
  uint32_t r = zelcast_client_play_audio(client, zeros.c_str(), 0, -20.0f);
  EXPECT_TRUE(r == ZELCAST_ERR_OPEN_SOURCE || r == ZELCAST_ERR_BAD_SOURCE) << r;
  EXPECT_LT(Clock::now() - t0, scaled(3000ms));
}

} // namespace
} // namespace zel::test
