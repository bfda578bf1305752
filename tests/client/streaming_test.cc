// Streaming pump, sync packets, end of source and transport control against
// a recording fake speaker.
#include "tests/client/client_fixture.h"

#include <algorithm>

#include "audio/audio_reader.h"
#include "client/group.h"
#include "rtp/rtp_server.h"
#include "runtime/log.h"
#include "runtime/thread.h"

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

bool silent(const Datagram &d) {
  auto p = FakeSpeaker::payload(d);
  return std::all_of(p.begin(), p.end(), [](uint8_t b) { return b == 0; });
}

// The source frame a speaker plays, from the client's presentation timestamp.
int64_t timestamp_frame(zelcast_client *client) {
  zelcast_timestamp ts{};
  zelcast_client_get_timestamp(client, &ts);
  return ts.frame_position;
}

TEST_F(ClientTest, EngineLeadsInPacesAndEndsWithOneStoppedEvent) {
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, source("pace", 11.0).c_str(), 0, -20.0f), 0u);
  ASSERT_TRUE(log.wait_for(ZELCAST_EVENT_STOPPED, scaled(20000ms)));
  // The lead-in's silence, then every frame of the 11 s in 352-frame
  // packets, then silence for the speaker's delay and a margin (the last
  // packet may still be on its way when the event comes).
  const size_t lead_in = kLeadInPackets;
  const size_t source_packets = (11 * 44100 + 351) / 352;
  const size_t tail = (55477 + 44100 * 3 / 10) / 352;
  speaker.wait_for_audio(lead_in + source_packets + tail, scaled(2000ms));
  auto audio = speaker.audio();
  ASSERT_GE(audio.size(), lead_in + source_packets + tail);
  EXPECT_LE(audio.size(), lead_in + source_packets + tail + 8);
  for (size_t i = 0; i < lead_in; ++i)
    ASSERT_TRUE(silent(audio[i])) << "lead-in packet " << i;
  for (size_t i = 0; i < source_packets; ++i)
    ASSERT_EQ(first_frame_index(FakeSpeaker::payload(audio[lead_in + i])), i * 352) << "source packet " << i;
  for (size_t i = lead_in + source_packets; i < audio.size(); ++i)
    ASSERT_TRUE(silent(audio[i])) << "packet " << i;
  for (size_t i = 0; i < audio.size(); ++i) {
    ASSERT_GE(audio[i].bytes.size(), 12u);
    EXPECT_EQ(audio[i].bytes[1], 0x60) << "no marker, payload type 96";
    if (i) {
      EXPECT_EQ(seq_of(audio[i]), static_cast<uint16_t>(seq_of(audio[i - 1]) + 1));
      EXPECT_EQ(be32_at(audio[i], 4), be32_at(audio[i - 1], 4) + 352);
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
  EXPECT_LE(control.size(), 15u);
  for (size_t i = 0; i < control.size(); ++i) {
    EXPECT_EQ(control[i].bytes.size(), 20u);
    EXPECT_EQ(control[i].bytes[0], i == 0 ? 0x90 : 0x80);
    EXPECT_EQ(control[i].bytes[1], 0xD4);
  }
  // Each sync names the frame due at its instant on the timeline, which
  // packets leave up to a tick (31.9 ms) ahead of: the packet holding it
  // left just before the sync. The syncs keep a steady second apart and lie
  // on one timeline through the end of the source into its tail.
  if (time_scale() == 1.0) {
    for (size_t i = 1; i < control.size(); ++i) {
      const uint32_t named = be32_at(control[i], 16);
      auto it = std::find_if(audio.begin(), audio.end(),
                             [&](const Datagram &d) { return named - be32_at(d, 4) < 352; });
      ASSERT_NE(it, audio.end()) << "sync " << i;
      EXPECT_LT(std::chrono::abs(it->at - control[i].at), 45ms) << "sync " << i;
      if (i > 1) {
        const auto gap = std::chrono::duration<double>(control[i].at - control[i - 1].at).count();
        EXPECT_NEAR(gap, 1.0, 0.05) << "sync " << i;
        const double frames = static_cast<uint32_t>(named - be32_at(control[1], 16));
        const auto since = std::chrono::duration<double>(control[i].at - control[1].at).count();
        EXPECT_NEAR(frames / 44100.0, since, 0.006) << "sync " << i;
      }
    }
  }
  std::this_thread::sleep_for(scaled(1500ms));
  auto events = log.events();
  ASSERT_EQ(log.count(ZELCAST_EVENT_STOPPED), 1u);
  EXPECT_EQ(log.count(ZELCAST_EVENT_SOURCE_ENDED_EARLY), 0u);
  EXPECT_EQ(events.back().text1, "stopped");
  EXPECT_EQ(events.back().text2, "127.0.0.1");
  // Ended: the position stays at the source's end.
  zelcast_timestamp ts{};
  EXPECT_EQ(zelcast_client_get_timestamp(client, &ts), ZELCAST_ERR_NOT_RECORDING);
  EXPECT_EQ(ts.frame_position, 11 * 44100);
  // The syncs ended with the stream: no further sync packets.
  size_t syncs = speaker.control().size();
  std::this_thread::sleep_for(scaled(1500ms));
  EXPECT_EQ(speaker.control().size(), syncs);
}

TEST_F(ClientTest, PauseFlushesRewindsToWhatWasHeardAndResumeLeadsIn) {
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, source("pause", 20.0).c_str(), 0, -20.0f), 0u);
  std::this_thread::sleep_for(3000ms);
  const int64_t heard_before = timestamp_frame(client);
  ASSERT_EQ(zelcast_client_pause(client), 0u);
  auto audio = speaker.audio();
  ASSERT_FALSE(audio.empty());
  auto reqs = speaker.requests();
  ASSERT_EQ(reqs.back().method, "FLUSH");
  uint16_t next_seq = static_cast<uint16_t>(seq_of(audio.back()) + 1);
  uint32_t next_ts = rtp_server_get_timestamp(client->audio_sender);
  EXPECT_EQ(reqs.back().header("RTP-Info"),
            "seq=" + std::to_string(next_seq) + ";rtptime=" + std::to_string(next_ts));
  // The speaker was playing the frame sent the playout delay (55,477
  // frames) before; the pause moves the source back to it.
  uint32_t last_sent = first_frame_index(FakeSpeaker::payload(audio.back())) + 352;
  const int64_t paused_at = timestamp_frame(client);
  EXPECT_GE(paused_at, heard_before);
  EXPECT_LE(paused_at, static_cast<int64_t>(last_sent) - 55477 + 10);
  EXPECT_GE(paused_at, static_cast<int64_t>(last_sent) - 55477 - 1408 - 441);
  EXPECT_EQ(zelcast_client_get_position_ms(client), paused_at * 1000 / 44100);

  speaker.clear_datagrams();
  std::this_thread::sleep_for(scaled(1200ms));
  EXPECT_TRUE(speaker.audio().empty());
  EXPECT_TRUE(speaker.control().empty());
  EXPECT_EQ(timestamp_frame(client), paused_at) << "frozen while paused";

  ASSERT_EQ(zelcast_client_resume(client), 0u);
  ASSERT_TRUE(speaker.wait_for_audio(kLeadInPackets + 1, scaled(2000ms)));
  auto control = speaker.control();
  ASSERT_FALSE(control.empty());
  EXPECT_EQ(control[0].bytes[0], 0x90) << "the resume sync carries the first flag";
  // Sent before the first packet (two sockets stamp their arrivals apart).
  EXPECT_LE(control[0].at, speaker.audio()[0].at + 2ms);
  auto resumed = speaker.audio();
  for (size_t i = 0; i < kLeadInPackets; ++i)
    EXPECT_TRUE(silent(resumed[i])) << "lead-in packet " << i;
  EXPECT_EQ(first_frame_index(FakeSpeaker::payload(resumed[kLeadInPackets])), paused_at);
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
  EXPECT_EQ(zelcast_client_get_position_ms(client), 11000) << "the target from the seek on";
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(zelcast_client_pause(client), 0u);
  EXPECT_EQ(timestamp_frame(client), 11 * 44100);
  EXPECT_EQ(client->saved_frame, 11 * 44100);
}

// A seek flushes the speaker and plays the target frame itself after the
// lead-in, with nothing of the old position after the FLUSH.
TEST_F(ClientTest, SeekFlushesAndPlaysTheTargetFrameAfterALeadIn) {
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, source("seek", 20.0).c_str(), 0, -20.0f), 0u);
  ASSERT_TRUE(speaker.wait_for_audio(60, scaled(3000ms)));
  speaker.clear_datagrams();
  ASSERT_EQ(zelcast_client_seek_ms(client, 7321), 0u);
  const int64_t seek_returned_us = static_cast<int64_t>(monotonic_us());
  ASSERT_TRUE(speaker.wait_for_audio(kLeadInPackets + 4, scaled(2000ms)));
  auto m = speaker.methods();
  EXPECT_NE(std::find(m.begin(), m.end(), "FLUSH"), m.end());
  // Packets of the stream before the seek, sent just before it, may arrive
  // after the clear: the seek's packets start at the first silent one (the
  // source's packets carry their frame index, never silence).
  auto audio = speaker.audio();
  size_t stale = 0;
  while (stale < audio.size() && !silent(audio[stale]))
    ++stale;
  ASSERT_LE(stale, 8u) << "packets of the stream before the seek";
  ASSERT_TRUE(speaker.wait_for_audio(stale + kLeadInPackets + 4, scaled(2000ms)));
  audio = speaker.audio();
  audio.erase(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(stale));
  for (size_t i = 0; i < kLeadInPackets; ++i)
    EXPECT_TRUE(silent(audio[i])) << "lead-in packet " << i;
  const uint32_t target = 7321 * 44100 / 1000;
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(first_frame_index(FakeSpeaker::payload(audio[kLeadInPackets + i])), target + i * 352);
  // Heard only after the lead-in and the playout delay: until then the
  // position stays at the target.
  zelcast_timestamp ts{};
  EXPECT_EQ(zelcast_client_get_timestamp(client, &ts), 0u);
  EXPECT_EQ(ts.frame_position, target);
  const int64_t lead_us = (int64_t{kLeadInPackets} * 352 + 55477) * 1000000 / 44100;
  // Counted from the seek: a loaded machine may take long to deliver the
  // packets waited for above.
  EXPECT_GT(ts.nano_time / 1000 - seek_returned_us, lead_us - 300000);
  EXPECT_LE(ts.nano_time / 1000 - static_cast<int64_t>(monotonic_us()), lead_us);
  EXPECT_EQ(zelcast_client_seek_ms(client, -1), static_cast<uint32_t>(ZELCAST_ERR_INVALID_ARGUMENT));
  EXPECT_EQ(zelcast_client_seek_ms(client, 20000), static_cast<uint32_t>(ZELCAST_ERR_INVALID_ARGUMENT));
}

// While playing the position follows the clock, one frame a frame.
TEST_F(ClientTest, PositionMovesWithTheClockWhilePlaying) {
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, source("moves", 30.0).c_str(), 2, -20.0f), 0u);
  EXPECT_EQ(zelcast_client_get_position_ms(client), 2000);
  std::this_thread::sleep_for(scaled(2500ms));
  zelcast_timestamp a{}, b{};
  ASSERT_EQ(zelcast_client_get_timestamp(client, &a), 0u);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(zelcast_client_get_timestamp(client, &b), 0u);
  EXPECT_GT(a.frame_position, 2 * 44100);
  const double frames = static_cast<double>(b.frame_position - a.frame_position);
  const double secs = static_cast<double>(b.nano_time - a.nano_time) / 1e9;
  EXPECT_NEAR(frames / 44100.0, secs, 0.001);
  EXPECT_EQ(zelcast_client_get_progress(client), b.frame_position / 44100);
  EXPECT_EQ(zelcast_client_get_duration_ms(client), 30000);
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
  int64_t saved = client->saved_frame;
  EXPECT_GE(saved, 44100);
  ASSERT_EQ(zelcast_client_disconnect(client), 0u);
  speaker.clear_datagrams();
  ASSERT_EQ(zelcast_client_resume(client), 0u);
  ASSERT_TRUE(speaker.wait_for_audio(kLeadInPackets + 8, scaled(3000ms)));
  EXPECT_EQ(speaker.methods().back(), "SET_PARAMETER");
  uint32_t index = first_frame_index(FakeSpeaker::payload(speaker.audio()[kLeadInPackets]));
  EXPECT_EQ(index, static_cast<uint32_t>(saved));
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
