// Streaming pump, sync packets, end of source and transport control against
// a recording fake speaker.
#include "tests/client/client_fixture.h"

#include <algorithm>

#include "audio/audio_reader.h"
#include "rtp/rtp_server.h"
#include "runtime/log.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;

uint16_t seq_of(const Datagram &d) {
  return static_cast<uint16_t>(d.bytes[2] << 8 | d.bytes[3]);
}

uint32_t be32_at(const Datagram &d, size_t at) {
  return uint32_t{d.bytes[at]} << 24 | uint32_t{d.bytes[at + 1]} << 16 | uint32_t{d.bytes[at + 2]} << 8 |
         d.bytes[at + 3];
}

TEST_F(ClientTest, PumpPacesPacketsAndEndsWithOneStoppedEvent) {
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, source("pace", 11.0).c_str(), 0, -20.0f), 0u);
  ASSERT_TRUE(log.wait_for(ZELCAST_EVENT_STOPPED, scaled(20000ms)));
  // 11 s of audio: every frame went out, in 352-frame packets, and then
  // silence for the speaker's lead and a margin (the last packet may still be
  // on its way when the event comes).
  const size_t expected = (11 * 44100 + 351) / 352;
  const size_t lead_ticks = ((352 + 44100 + 11025) * 1000000ull / 44100 + 300000) / 31927 + 1;
  // Every tick carries four packets' worth, the end of the source included:
  // the first tick after it sends the last partial packet (counted in
  // `expected`) and silence for what it and the source's last tick lack of
  // a whole tick; each later one four packets of silence. So the stream's
  // time never falls behind the clock.
  const size_t source_ticks = (11 * 44100 / 352 + 3) / 4;
  const size_t total = (source_ticks + lead_ticks) * 4;
  speaker.wait_for_audio(total, scaled(2000ms));
  auto audio = speaker.audio();
  EXPECT_EQ(audio.size(), total);
  for (size_t i = expected; i < audio.size(); ++i)
    ASSERT_EQ(FakeSpeaker::payload(audio[i]), std::vector<uint8_t>(1408, 0)) << "packet " << i;
  for (size_t i = 0; i < audio.size(); ++i) {
    ASSERT_GE(audio[i].bytes.size(), 12u);
    EXPECT_EQ(audio[i].bytes[1], 0x60) << "no marker, payload type 96";
    if (i) {
      EXPECT_EQ(seq_of(audio[i]), static_cast<uint16_t>(seq_of(audio[i - 1]) + 1));
    }
  }
  // Rate over ten seconds of the stream (from packet 125 on, past the start).
  size_t a = 125, b = 125 + 1253;
  ASSERT_LT(b, audio.size());
  double secs = std::chrono::duration<double>(audio[b].at - audio[a].at).count();
  double rate = static_cast<double>(b - a) / secs;
  if (time_scale() == 1.0) {
    EXPECT_NEAR(rate, 44100.0 / 352.0, 44100.0 / 352.0 * 0.01);
  }
  // Sync packets about once a second on the control port, the first with
  // the first flag.
  auto control = speaker.control();
  EXPECT_GE(control.size(), 10u);
  EXPECT_LE(control.size(), 14u);
  for (size_t i = 0; i < control.size(); ++i) {
    EXPECT_EQ(control[i].bytes.size(), 20u);
    EXPECT_EQ(control[i].bytes[0], i == 0 ? 0x90 : 0x80);
    EXPECT_EQ(control[i].bytes[1], 0xD4);
  }
  // Each later sync leaves on the tick that sends the packet it names (its
  // last four bytes), just before it: the speaker's clock and the stream's
  // agree to well within a tick (31.9 ms), and the syncs keep a steady
  // second apart.
  if (time_scale() == 1.0) {
    for (size_t i = 1; i < control.size(); ++i) {
      const uint32_t named = be32_at(control[i], 16);
      auto it = std::find_if(audio.begin(), audio.end(), [&](const Datagram &d) { return be32_at(d, 4) == named; });
      ASSERT_NE(it, audio.end()) << "sync " << i;
      EXPECT_LT(std::chrono::abs(it->at - control[i].at), 10ms) << "sync " << i;
      if (i > 1) {
        const auto gap = std::chrono::duration<double>(control[i].at - control[i - 1].at).count();
        EXPECT_NEAR(gap, 1.0, 0.05) << "sync " << i;
        // One timeline through the end of the source into its tail: the
        // frames between two syncs match the time between them.
        const double frames = static_cast<uint32_t>(named - be32_at(control[1], 16));
        const auto since = std::chrono::duration<double>(control[i].at - control[1].at).count();
        EXPECT_NEAR(frames / 44100.0, since, 0.006) << "sync " << i;
      }
    }
  }
  std::this_thread::sleep_for(scaled(1500ms));
  auto events = log.events();
  ASSERT_EQ(log.count(ZELCAST_EVENT_STOPPED), 1u);
  EXPECT_EQ(events.back().text1, "stopped");
  EXPECT_EQ(events.back().text2, "127.0.0.1");
  EXPECT_EQ(client->timers_running, 0);
  // The syncs ended with the pump: no further sync packets.
  size_t syncs = speaker.control().size();
  std::this_thread::sleep_for(scaled(1500ms));
  EXPECT_EQ(speaker.control().size(), syncs);
}

TEST_F(ClientTest, PauseFlushesRewindsAndResumeAnchorsAtOnce) {
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, source("pause", 20.0).c_str(), 0, -20.0f), 0u);
  std::this_thread::sleep_for(3000ms);
  ASSERT_EQ(zelcast_client_pause(client), 0u);
  auto audio = speaker.audio();
  ASSERT_FALSE(audio.empty());
  auto reqs = speaker.requests();
  ASSERT_EQ(reqs.back().method, "FLUSH");
  uint16_t next_seq = static_cast<uint16_t>(seq_of(audio.back()) + 1);
  uint32_t next_ts = rtp_server_get_timestamp(client->audio_sender);
  EXPECT_EQ(reqs.back().header("RTP-Info"),
            "seq=" + std::to_string(next_seq) + ";rtptime=" + std::to_string(next_ts));
  // The listener had heard everything but the speaker's lead: the reader is
  // moved back by it (352 + 44,100 + 11,025 frames).
  uint32_t last_sent = first_frame_index(FakeSpeaker::payload(audio.back())) + 352;
  int64_t position = client->reader->GetDataPosition(client->reader);
  EXPECT_EQ(position, (static_cast<int64_t>(last_sent) - 55477) * 4);

  speaker.clear_datagrams();
  std::this_thread::sleep_for(scaled(1200ms));
  EXPECT_TRUE(speaker.audio().empty());
  EXPECT_TRUE(speaker.control().empty());

  ASSERT_EQ(zelcast_client_resume(client), 0u);
  ASSERT_TRUE(speaker.wait_for_audio(1, scaled(2000ms)));
  auto control = speaker.control();
  ASSERT_FALSE(control.empty());
  EXPECT_EQ(control[0].bytes[0], 0x90) << "the resume sync carries the first flag";
  EXPECT_LE(control[0].at, speaker.audio()[0].at);
  EXPECT_EQ(first_frame_index(FakeSpeaker::payload(speaker.audio()[0])), last_sent - 55477);
  // No new handshake: after the pause's FLUSH only the resumed progress.
  std::vector<std::string> methods = speaker.methods();
  ASSERT_GE(methods.size(), 2u);
  EXPECT_EQ(methods[methods.size() - 2], "FLUSH");
  EXPECT_EQ(methods.back(), "SET_PARAMETER");
}

// A pause soon after a seek rewinds no further back than the seek target.
TEST_F(ClientTest, PauseSoonAfterASeekStaysAtTheTarget) {
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, source("seekpause", 20.0).c_str(), 0, -20.0f), 0u);
  ASSERT_TRUE(speaker.wait_for_audio(100, scaled(3000ms)));
  ASSERT_EQ(zelcast_client_set_progress(client, 11), 0u);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(zelcast_client_pause(client), 0u);
  EXPECT_EQ(client->reader->GetDataPosition(client->reader), 11 * 44100 * 4);
  EXPECT_EQ(client->saved_position, 11);
}

TEST_F(ClientTest, StopFlushesAndTearsDown) {
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, source("stop", 10.0).c_str(), 0, -20.0f), 0u);
  ASSERT_TRUE(speaker.wait_for_audio(8, scaled(3000ms)));
  EXPECT_GT(zelcast_client_get_duration(client), 8);
  EXPECT_EQ(zelcast_client_set_progress(client, 5), 0u);
  EXPECT_EQ(zelcast_client_get_progress(client), 5);
  ASSERT_EQ(zelcast_client_stop(client), 0u);
  auto m = speaker.methods();
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[m.size() - 2], "FLUSH");
  EXPECT_EQ(m.back(), "TEARDOWN");
  EXPECT_EQ(client->idle, 1);
  speaker.clear_datagrams();
  std::this_thread::sleep_for(scaled(300ms));
  EXPECT_TRUE(speaker.audio().empty());
  speaker.set_status("FLUSH", 500);
  EXPECT_EQ(zelcast_client_stop(client), 1u);
  EXPECT_EQ(speaker.methods().back(), "FLUSH");
}

std::vector<std::string> g_log_lines;
std::mutex g_log_mutex;
void capture_log(LogLevel, const char *line, void *) {
  std::lock_guard l(g_log_mutex);
  g_log_lines.emplace_back(line);
}

TEST_F(ClientTest, PauseTimeoutStopsAndDisconnects) {
  set_log_sink(capture_log, nullptr);
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, source("timeout", 5.0).c_str(), 0, -20.0f), 0u);
  ASSERT_TRUE(speaker.wait_for_audio(8, scaled(3000ms)));
  ASSERT_EQ(zelcast_client_pause(client), 0u);
  EXPECT_TRUE(speaker.wait_for("TEARDOWN", 1, 10000ms + scaled(3000ms)));
  for (int i = 0; i < 200 && zelcast_client_isconnected(client); ++i)
    std::this_thread::sleep_for(20ms);
  set_log_sink(nullptr, nullptr);
  EXPECT_EQ(zelcast_client_isconnected(client), 0);
  auto m = speaker.methods();
  EXPECT_EQ(std::count(m.begin(), m.end(), "FLUSH"), 2);
  std::lock_guard l(g_log_mutex);
  EXPECT_NE(
      std::find(g_log_lines.begin(), g_log_lines.end(), "paused timeout, stop & disconnect connection\n"),
      g_log_lines.end());
}

TEST_F(ClientTest, ResumeAfterLostConnectionReconnectsAndReplays) {
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, source("lost", 20.0).c_str(), 0, -20.0f), 0u);
  std::this_thread::sleep_for(2500ms);
  ASSERT_EQ(zelcast_client_pause(client), 0u);
  int64_t saved = client->saved_position;
  EXPECT_GE(saved, 1);
  ASSERT_EQ(zelcast_client_disconnect(client), 0u);
  speaker.clear_datagrams();
  ASSERT_EQ(zelcast_client_resume(client), 0u);
  ASSERT_TRUE(speaker.wait_for_audio(8, scaled(3000ms)));
  EXPECT_EQ(speaker.methods().back(), "SET_PARAMETER");
  uint32_t index = first_frame_index(FakeSpeaker::payload(speaker.audio()[0]));
  EXPECT_EQ(index, static_cast<uint32_t>(saved) * 44100u);
}

// The natural reaction to the end of a source: stop and disconnect from
// inside the listener. It must neither deadlock nor join its own thread.
struct StopOnEnd {
  static void listener(zelcast_client *c, uint32_t code, const char *, const char *, void *data) {
    if (code != ZELCAST_EVENT_STOPPED) return;
    auto *self = static_cast<StopOnEnd *>(data);
    self->stop_result = zelcast_client_stop(c);
    self->disconnect_result = zelcast_client_disconnect(c);
    self->done = true;
  }
  std::atomic<uint32_t> stop_result{99}, disconnect_result{99};
  std::atomic<bool> done{false};
};

TEST_F(ClientTest, ListenerMayStopAndDisconnectOnTheStoppedEvent) {
  StopOnEnd handler;
  zelcast_client_set_event_listener(client, StopOnEnd::listener, &handler);
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, source("selfstop", 0.5).c_str(), 0, -20.0f), 0u);
  for (int i = 0; i < 500 * time_scale() && !handler.done; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(handler.done);
  EXPECT_EQ(handler.stop_result, 0u);
  EXPECT_EQ(handler.disconnect_result, 0u);
  EXPECT_EQ(zelcast_client_isconnected(client), 0);
  // And the client can go on: connect and play again, to the same end.
  handler.done = false;
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, source("again", 0.5).c_str(), 0, -20.0f), 0u);
  for (int i = 0; i < 500 * time_scale() && !handler.done; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(handler.done);
  EXPECT_EQ(handler.disconnect_result, 0u);
}

// The last reference may go inside the stopped event as well.
TEST_F(ClientTest, ListenerMayReleaseTheClientOnTheStoppedEvent) {
  static std::atomic<bool> released{false};
  zelcast_client *own = zelcast_client_new();
  ASSERT_NE(own, nullptr);
  zelcast_client_set_event_listener(
      own,
      [](zelcast_client *c, uint32_t code, const char *, const char *, void *) {
        if (code != ZELCAST_EVENT_STOPPED) return;
        zelcast_client_release(c);
        released = true;
      },
      nullptr);
  ASSERT_EQ(zelcast_client_connect(own, "127.0.0.1", speaker.rtsp_port(), 2000), 0u);
  ASSERT_EQ(zelcast_client_play_audio(own, source("released", 0.3).c_str(), 0, -20.0f), 0u);
  for (int i = 0; i < 500 * time_scale() && !released; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(released);
  std::this_thread::sleep_for(scaled(200ms));
}

// Playing the next source from inside the stopped event.
struct PlayNext {
  static void listener(zelcast_client *c, uint32_t code, const char *, const char *, void *data) {
    auto *self = static_cast<PlayNext *>(data);
    if (code != ZELCAST_EVENT_STOPPED || self->plays >= 2) return;
    self->results.push_back(zelcast_client_play_audio(c, self->next.c_str(), 0, -20.0f));
    ++self->plays;
  }
  std::string next;
  std::atomic<int> plays{0};
  std::vector<uint32_t> results;
};

TEST_F(ClientTest, ListenerMayPlayTheNextSource) {
  PlayNext handler;
  handler.next = source("next", 0.5);
  zelcast_client_set_event_listener(client, PlayNext::listener, &handler);
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, source("current", 0.5).c_str(), 0, -20.0f), 0u);
  for (int i = 0; i < 600 * time_scale() + 400 && handler.plays < 2; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(handler.plays, 2);
  EXPECT_EQ(handler.results, (std::vector<uint32_t>{0u, 0u}));
  // Three sources of 0.5 s each went out.
  std::this_thread::sleep_for(scaled(1000ms));
  EXPECT_GE(speaker.audio().size(), 3u * 62u);
}

} // namespace
} // namespace zel::test
