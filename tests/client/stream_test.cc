// A client playing the application's stream and descriptors against a
// recording fake speaker: what was written is sent in order, underruns are
// events, a pause rewinds the stream to what was heard, a reconnecting
// resume goes on from there, and an owned descriptor is closed on failure.
#include "tests/client/client_fixture.h"

#include <fcntl.h>

#include <algorithm>

#include "client/group.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;

// Stream frames `from` to `from + n - 1` as s16 stereo: frame k tells k + 1,
// so no written frame is silent.
std::vector<int16_t> indexed(uint32_t from, uint32_t n) {
  std::vector<int16_t> v;
  for (uint32_t k = from; k < from + n; ++k) {
    v.push_back(static_cast<int16_t>((k + 1) & 0xFFFF));
    v.push_back(static_cast<int16_t>((k + 1) >> 16));
  }
  return v;
}

void write_all(zelcast_stream *s, uint32_t from, uint32_t n) {
  const std::vector<int16_t> v = indexed(from, n);
  uint32_t written = 0;
  ASSERT_EQ(zelcast_stream_write(s, v.data(), n, 10000, &written), 0u);
  ASSERT_EQ(written, n);
}

bool silent(const Datagram &d) {
  auto p = FakeSpeaker::payload(d);
  return std::all_of(p.begin(), p.end(), [](uint8_t b) { return b == 0; });
}

class StreamTest : public ClientTest {
protected:
  void SetUp() override {
    ClientTest::SetUp();
    ASSERT_EQ(zelcast_stream_new(ZELCAST_PCM_S16, 44100, 2, 0, &stream), 0u);
  }
  void TearDown() override {
    ClientTest::TearDown();
    zelcast_stream_release(stream);
  }
  // The stream frame the first audible packet from `from` on starts with.
  int64_t first_audible(size_t from = 0) {
    auto audio = speaker.audio();
    for (size_t i = from; i < audio.size(); ++i)
      if (!silent(audio[i]))
        return static_cast<int64_t>(first_frame_index(FakeSpeaker::payload(audio[i]))) - 1;
    return -1;
  }
  zelcast_stream *stream = nullptr;
};

TEST_F(StreamTest, WhatWasWrittenIsSentInOrderAndADrainEndsWithTheStoppedEvent) {
  ASSERT_EQ(connect(), 0u);
  write_all(stream, 0, 44100);
  ASSERT_EQ(zelcast_client_play_stream(client, stream, -20.0f), 0u);
  write_all(stream, 44100, 3 * 44100);
  ASSERT_EQ(zelcast_stream_drain(stream), 0u);
  ASSERT_TRUE(log.wait_for(ZELCAST_EVENT_STOPPED, scaled(15000ms)));
  auto audio = speaker.audio();
  const size_t packets = 4 * 44100 / 352;
  ASSERT_GE(audio.size(), kLeadInPackets + packets);
  for (size_t i = 0; i < packets; ++i)
    ASSERT_EQ(first_frame_index(FakeSpeaker::payload(audio[kLeadInPackets + i])), i * 352 + 1)
        << "packet " << i;
  EXPECT_EQ(log.count(ZELCAST_EVENT_STREAM_UNDERRUN), 0u);
  zelcast_stream_state st{};
  ASSERT_EQ(zelcast_stream_get_state(stream, &st), 0u);
  EXPECT_EQ(st.written_frames, 4 * 44100);
  EXPECT_EQ(st.drained, 1u);
  // The stream has no length, and cannot seek: refused before any FLUSH.
  EXPECT_EQ(zelcast_client_get_duration_ms(client), 0);
}

TEST_F(StreamTest, AnUnderrunIsAnEventPairAndTheWrittenAudioGoesOnAfterItsSilence) {
  ASSERT_EQ(connect(), 0u);
  write_all(stream, 0, 22050);
  ASSERT_EQ(zelcast_client_play_stream(client, stream, -20.0f), 0u);
  ASSERT_TRUE(log.wait_for(ZELCAST_EVENT_STREAM_UNDERRUN, scaled(5000ms)));
  std::this_thread::sleep_for(500ms);
  write_all(stream, 22050, 22050);
  ASSERT_TRUE(log.wait_for(ZELCAST_EVENT_STREAM_UNDERRUN_END, scaled(5000ms)));
  zelcast_stream_drain(stream);
  ASSERT_TRUE(log.wait_for(ZELCAST_EVENT_STOPPED, scaled(15000ms)));
  int64_t silence = 0;
  std::string count;
  for (const Event &e : log.events()) {
    if (e.code == ZELCAST_EVENT_STREAM_UNDERRUN) {
      EXPECT_EQ(e.text1, "1");
    }
    if (e.code == ZELCAST_EVENT_STREAM_UNDERRUN_END) {
      silence = std::atoll(e.text1.c_str());
      count = e.text2;
    }
  }
  EXPECT_EQ(count, "1");
  EXPECT_GT(silence, 44100 / 4);
  // On the wire: frames 0 to 22049, the silence, then 22050 on, with no
  // frame lost: every written frame is in some packet, in order.
  std::vector<uint32_t> frames;
  for (const Datagram &d : speaker.audio()) {
    auto p = FakeSpeaker::payload(d);
    for (size_t i = 0; i + 4 <= p.size(); i += 4) {
      const uint32_t v =
          static_cast<uint32_t>(p[i + 2] << 8 | p[i + 3]) << 16 | static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
      if (v) frames.push_back(v);
    }
  }
  ASSERT_EQ(frames.size(), 44100u);
  for (uint32_t k = 0; k < 44100; ++k)
    ASSERT_EQ(frames[k], k + 1);
}

TEST_F(StreamTest, PauseRewindsToTheHeardFrameAndAReconnectingResumeGoesOnFromIt) {
  ASSERT_EQ(connect(), 0u);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint32_t at = 0; !stop && at < 60 * 44100;) {
      const std::vector<int16_t> v = indexed(at, 4410);
      uint32_t written = 0;
      if (zelcast_stream_write(stream, v.data(), 4410, 100, &written) != 0) break;
      at += written;
    }
  });
  ASSERT_EQ(zelcast_client_play_stream(client, stream, -20.0f), 0u);
  std::this_thread::sleep_for(2500ms);
  ASSERT_EQ(zelcast_client_pause(client), 0u);
  const int64_t heard = client->saved_frame;
  EXPECT_GE(heard, 44100);
  speaker.clear_datagrams();
  ASSERT_EQ(zelcast_client_resume(client), 0u);
  ASSERT_TRUE(speaker.wait_for_audio(kLeadInPackets + 8, scaled(3000ms)));
  EXPECT_EQ(first_audible(), heard);
  // Lost and reconnected: the stream goes on from the frame heard.
  std::this_thread::sleep_for(1000ms);
  ASSERT_EQ(zelcast_client_pause(client), 0u);
  const int64_t heard2 = client->saved_frame;
  ASSERT_EQ(zelcast_client_disconnect(client), 0u);
  speaker.clear_datagrams();
  ASSERT_EQ(zelcast_client_resume(client), 0u);
  ASSERT_TRUE(speaker.wait_for_audio(kLeadInPackets + 8, scaled(3000ms)));
  EXPECT_EQ(first_audible(), heard2);
  // A seek is refused without a FLUSH.
  const size_t requests = speaker.methods().size();
  EXPECT_EQ(zelcast_client_seek_ms(client, 100), ZELCAST_ERR_FAILED);
  EXPECT_EQ(speaker.methods().size(), requests);
  stop = true;
  zelcast_stream_drain(stream);
  writer.join();
}

// AudioTrack's way to start over: pause, flush, write the new audio, play.
// Nothing of the old audio is sent after the resume; the position and the
// timestamp stand still while paused and move again with the new audio.
TEST_F(StreamTest, PausedAFlushDropsWhatWasNotPlayedAndTheNewAudioFollowsTheResume) {
  ASSERT_EQ(connect(), 0u);
  write_all(stream, 0, 66150);
  ASSERT_EQ(zelcast_client_play_stream(client, stream, -20.0f), 0u);
  std::this_thread::sleep_for(1000ms);
  write_all(stream, 66150, 66150);
  std::this_thread::sleep_for(1000ms);
  zelcast_timestamp ts{};
  EXPECT_EQ(zelcast_client_get_timestamp(client, &ts), 0u);
  EXPECT_GT(ts.frame_position, 0);
  ASSERT_EQ(zelcast_client_pause(client), 0u);
  const int64_t heard = client->saved_frame;
  EXPECT_EQ(zelcast_client_get_timestamp(client, &ts), uint32_t{ZELCAST_ERR_NOT_RECORDING});
  EXPECT_EQ(ts.frame_position, heard);
  EXPECT_EQ(zelcast_client_get_position_ms(client), heard * 1000 / 44100);
  ASSERT_EQ(zelcast_stream_flush(stream), 0u);
  zelcast_stream_state st{};
  zelcast_stream_get_state(stream, &st);
  EXPECT_EQ(st.buffered_frames, 0);
  write_all(stream, 1000000, 44100);
  speaker.clear_datagrams();
  ASSERT_EQ(zelcast_client_resume(client), 0u);
  ASSERT_TRUE(speaker.wait_for_audio(kLeadInPackets + 8, scaled(3000ms)));
  EXPECT_EQ(first_audible(), 1000000);
  // Heard after the lead-in and the playout delay.
  std::this_thread::sleep_for(2000ms);
  EXPECT_GT(zelcast_client_get_position_ms(client), heard * 1000 / 44100);
}

TEST_F(StreamTest, OneStreamPlaysOnOneClientAndAnOwnedDescriptorIsClosedOnFailure) {
  ASSERT_EQ(connect(), 0u);
  write_all(stream, 0, 44100);
  ASSERT_EQ(zelcast_client_play_stream(client, stream, -20.0f), 0u);
  zelcast_client *other = zelcast_client_new();
  ASSERT_EQ(zelcast_client_connect(other, "127.0.0.1", speaker.rtsp_port(), 2000), 0u);
  EXPECT_EQ(zelcast_client_play_stream(other, stream, -20.0f), uint32_t{ZELCAST_ERR_STREAM_IN_USE});
  EXPECT_EQ(zelcast_client_play_stream(other, nullptr, -20.0f), uint32_t{ZELCAST_ERR_FAILED});
  zelcast_client_release(other);
  // Not connected: the descriptor the library was given is closed all the same.
  zelcast_client *idle = zelcast_client_new();
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(zelcast_client_play_fd(idle, fd, ZELCAST_FD_CLOSE, 0, -20.0f),
            uint32_t{ZELCAST_ERR_NOT_CONNECTED});
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  const int kept = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(zelcast_client_play_fd(idle, kept, 0, 0, -20.0f), uint32_t{ZELCAST_ERR_NOT_CONNECTED});
  EXPECT_NE(fcntl(kept, F_GETFD), -1);
  close(kept);
  EXPECT_EQ(zelcast_client_play_fd(idle, 3, 8, 0, -20.0f), uint32_t{ZELCAST_ERR_INVALID_ARGUMENT});
  zelcast_client_release(idle);
}

struct GroupLog {
  static void listener(zelcast_group *, zelcast_client *member, uint32_t code, const char *, const char *,
                       void *data) {
    auto *self = static_cast<GroupLog *>(data);
    std::lock_guard l(self->m);
    self->codes.push_back(code);
    self->null_member = self->null_member && member == nullptr;
  }
  bool seen(uint32_t code) {
    std::lock_guard l(m);
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }
  std::mutex m;
  std::vector<uint32_t> codes;
  bool null_member = true;
};

TEST_F(StreamTest, AGroupPlaysAStreamAndRaisesItsUnderrunsWithNoMember) {
  ASSERT_EQ(connect(), 0u);
  zelcast_group *g = zelcast_group_new();
  GroupLog glog;
  zelcast_group_set_event_listener(g, GroupLog::listener, &glog);
  ASSERT_EQ(zelcast_group_add(g, client), 0u);
  write_all(stream, 0, 22050);
  ASSERT_EQ(zelcast_group_play_stream(g, stream, -20.0f), 0u);
  const auto until = std::chrono::steady_clock::now() + scaled(5000ms);
  while (!glog.seen(ZELCAST_EVENT_STREAM_UNDERRUN) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(glog.seen(ZELCAST_EVENT_STREAM_UNDERRUN));
  ASSERT_TRUE(speaker.wait_for_audio(kLeadInPackets + 8, scaled(3000ms)));
  EXPECT_EQ(first_audible(), 0);
  zelcast_stream_drain(stream);
  const auto end = std::chrono::steady_clock::now() + scaled(10000ms);
  while (!glog.seen(ZELCAST_EVENT_STOPPED) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(glog.seen(ZELCAST_EVENT_STOPPED));
  EXPECT_TRUE(glog.null_member);
  zelcast_group_release(g);
}

} // namespace
} // namespace zel::test
