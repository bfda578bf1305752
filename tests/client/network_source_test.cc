// A network source through the engine against a recording fake speaker: a
// server that stops sends silence in place of the source on an unbroken
// stream, the source plays on from the frame where it stopped, with the
// buffering events; and the settings' bounds.
#include <algorithm>
#include <thread>

#include "client/group.h"
#include "tests/client/client_fixture.h"
#include "tests/support/http_file_server.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;

uint32_t rtp_time(const Datagram &d) {
  return uint32_t{d.bytes[4]} << 24 | uint32_t{d.bytes[5]} << 16 | uint32_t{d.bytes[6]} << 8 | d.bytes[7];
}

// The source frame indices the packets carry, silent frames left out.
std::vector<uint32_t> indices_heard(const std::vector<Datagram> &audio) {
  std::vector<uint32_t> out;
  for (const Datagram &d : audio) {
    const std::vector<uint8_t> p = FakeSpeaker::payload(d);
    for (size_t at = 0; at + 4 <= p.size(); at += 4) {
      const uint32_t lo = static_cast<uint32_t>(p[at] << 8 | p[at + 1]);
      const uint32_t hi = static_cast<uint32_t>(p[at + 2] << 8 | p[at + 3]);
      if (lo | hi) out.push_back(hi << 16 | lo);
    }
  }
  return out;
}

TEST_F(ClientTest, AServerThatStopsGetsSilenceInItsPlaceAndLosesNoFrame) {
  constexpr uint32_t kFrames = 44100 * 8;
  std::string wav = wav_header(kFrames);
  for (uint32_t i = 0; i < kFrames; ++i)
    for (uint32_t half : {i & 0xFFFF, i >> 16}) {
      wav.push_back(static_cast<char>(half));
      wav.push_back(static_cast<char>(half >> 8));
    }
  FileServer server(std::vector<uint8_t>(wav.begin(), wav.end()));
  // 5 s in: past what a probe's abandoned connection may have taken in.
  server.stall_at = 44 + 44100 * 4 * 5;
  server.stall_ms = 2500;
  server.start();
  ASSERT_EQ(connect(), 0u);
  // A second ahead: the stop drains it.
  ASSERT_EQ(zelcast_client_set_network_buffer(client, 1000, 0), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, server.url().c_str(), 0, -20.0f), 0u);
  ASSERT_TRUE(log.wait_for(ZELCAST_EVENT_STOPPED, scaled(20000ms)));
  EXPECT_EQ(log.count(ZELCAST_EVENT_BUFFERING_STARTED), 1u);
  EXPECT_EQ(log.count(ZELCAST_EVENT_BUFFERING_ENDED), 1u);
  EXPECT_EQ(log.count(ZELCAST_EVENT_SOURCE_FAILED), 0u);
  EXPECT_EQ(zelcast_client_get_source_result(client), uint32_t{ZELCAST_OK});
  for (const Event &e : log.events())
    if (e.code == ZELCAST_EVENT_BUFFERING_ENDED) {
      // Played on from where it stopped, after silence for the part of the
      // stop the buffer did not cover.
      EXPECT_NEAR(std::atoi(e.text1.c_str()), 5000, 100);
      EXPECT_GT(std::atoi(e.text2.c_str()), 100);
    }
  const std::vector<Datagram> audio = speaker.audio();
  // One stream: every packet 352 frames after the one before.
  for (size_t i = 1; i < audio.size(); ++i)
    ASSERT_EQ(rtp_time(audio[i]), rtp_time(audio[i - 1]) + 352) << i;
  // Every frame of the source (frame 0 is silent), in order, once.
  const std::vector<uint32_t> heard = indices_heard(audio);
  ASSERT_EQ(heard.size(), size_t{kFrames - 1});
  for (size_t i = 0; i < heard.size(); ++i)
    ASSERT_EQ(heard[i], i + 1) << i;
  // The stall held up no packet: the stream kept its pace through it.
  if (time_scale() == 1.0) {
    const size_t a = 100, b = audio.size() - 100;
    const double secs = std::chrono::duration<double>(audio[b].at - audio[a].at).count();
    EXPECT_NEAR(static_cast<double>(b - a) / secs, 44100.0 / 352.0, 44100.0 / 352.0 * 0.01);
  }
}

TEST_F(ClientTest, ASeekOnANetworkSourcePlaysOnFromTheTargetFrame) {
  constexpr uint32_t kFrames = 44100 * 8;
  constexpr uint32_t kTarget = 44100 * 5;
  std::string wav = wav_header(kFrames);
  for (uint32_t i = 0; i < kFrames; ++i)
    for (uint32_t half : {i & 0xFFFF, i >> 16}) {
      wav.push_back(static_cast<char>(half));
      wav.push_back(static_cast<char>(half >> 8));
    }
  FileServer server(std::vector<uint8_t>(wav.begin(), wav.end()));
  server.start();
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, server.url().c_str(), 0, -20.0f), 0u);
  std::this_thread::sleep_for(scaled(500ms));
  // The read-ahead holds the source: the seek goes through it.
  ASSERT_EQ(zelcast_client_seek_ms(client, 5000), uint32_t{ZELCAST_OK});
  ASSERT_TRUE(log.wait_for(ZELCAST_EVENT_STOPPED, scaled(20000ms)));
  const std::vector<uint32_t> heard = indices_heard(speaker.audio());
  // Up to the seek the frames follow on from the start; after it, from the
  // target on to the end, each once.
  const auto jump = std::find(heard.begin(), heard.end(), kTarget);
  ASSERT_NE(jump, heard.end());
  ASSERT_NE(jump, heard.begin());
  EXPECT_LT(*(jump - 1), kTarget - 1);
  for (auto it = jump; it != heard.end(); ++it)
    ASSERT_EQ(*it, kTarget + static_cast<uint32_t>(it - jump));
  EXPECT_EQ(heard.back(), kFrames - 1);
}

TEST_F(ClientTest, NetworkBufferSettingsAreCheckedAgainstTheirBounds) {
  struct Case {
    uint32_t buffer_ms, stall_ms, result;
  } cases[] = {
      {0, 0, ZELCAST_OK},
      {500, 1000, ZELCAST_OK},
      {60000, 3600000, ZELCAST_OK},
      {499, 0, ZELCAST_ERR_INVALID_ARGUMENT},
      {60001, 0, ZELCAST_ERR_INVALID_ARGUMENT},
      {0, 999, ZELCAST_ERR_INVALID_ARGUMENT},
      {0, 3600001, ZELCAST_ERR_INVALID_ARGUMENT},
  };
  for (const Case &c : cases)
    EXPECT_EQ(zelcast_client_set_network_buffer(client, c.buffer_ms, c.stall_ms), c.result)
        << c.buffer_ms << " " << c.stall_ms;
  EXPECT_EQ(zelcast_client_set_network_buffer(nullptr, 0, 0), uint32_t{ZELCAST_ERR_FAILED});
  EXPECT_EQ(zelcast_client_get_source_result(nullptr), uint32_t{ZELCAST_ERR_FAILED});
  EXPECT_EQ(zelcast_client_get_source_result(client), uint32_t{ZELCAST_OK});
  zelcast_group *g = zelcast_group_new();
  EXPECT_EQ(zelcast_group_set_network_buffer(g, 100, 0), uint32_t{ZELCAST_ERR_INVALID_ARGUMENT});
  EXPECT_EQ(zelcast_group_set_network_buffer(g, 2000, 5000), uint32_t{ZELCAST_OK});
  EXPECT_EQ(zelcast_group_get_source_result(g), uint32_t{ZELCAST_OK});
  zelcast_group_release(g);
}

} // namespace
} // namespace zel::test
