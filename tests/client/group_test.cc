// Speaker groups against fake speakers: the same audio to every member with
// its own numbers and key, syncs on one timeline, pause/resume/seek/stop as
// one, refused member calls, members leaving, joining and the release.
#include "client/group.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "rtp/rtp_server.h"
#include "tests/support/alac_decode.h"
#include "tests/client/client_fixture.h"
#include "tests/support/test_keys.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;

uint16_t seq_of(const Datagram &d) {
  return static_cast<uint16_t>(d.bytes[2] << 8 | d.bytes[3]);
}
uint32_t be32(const std::vector<uint8_t> &b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
uint32_t ts_of(const Datagram &d) {
  return be32(d.bytes, 4);
}

// The arithmetic of a member's sync: with latencies 11,025 and 22,050 the
// group's delay covers the larger, both syncs carry the same frame at offset
// 16 (relative to each member's base) and fields at offset 4 that differ by
// the difference of the latencies, so both speakers play the frame at once.
TEST(GroupSync, LatenciesOfTheMembersSetTheirSyncLatencyFields) {
  const int64_t sums[] = {11025, 22050};
  const uint32_t delay = group_delay(sums);
  EXPECT_EQ(delay, 44452u + 22050u);
  const uint32_t la = member_sync_latency(delay, 11025, 0), lb = member_sync_latency(delay, 22050, 0);
  EXPECT_EQ(la, 55477u);
  EXPECT_EQ(lb, 44452u);
  // The speaker plays a frame at sync latency + its latency after the sync:
  // the same for both.
  EXPECT_EQ(la + 11025, lb + 22050);
  const uint32_t ntp[2] = {0x01020304, 0x05060708};
  const uint32_t base_a = 1000, base_b = 0xFFFFFF00u, k = 50000; // b wraps
  uint8_t a[kRtpSyncPacketBytes], b[kRtpSyncPacketBytes];
  build_member_sync(base_a + k, la, 1, ntp, a);
  build_member_sync(base_b + k, lb, 0, ntp, b);
  std::vector<uint8_t> va(a, a + 20), vb(b, b + 20);
  EXPECT_EQ(va[0], 0x90);
  EXPECT_EQ(vb[0], 0x80);
  EXPECT_EQ(va[1], 0xD4);
  EXPECT_EQ(be32(va, 16) - base_a, be32(vb, 16) - base_b);
  EXPECT_EQ((be32(vb, 16) - be32(vb, 4)) - (be32(va, 16) - be32(va, 4)), static_cast<uint32_t>(-11025));
  EXPECT_EQ(std::memcmp(a + 8, b + 8, 8), 0);
  // An offset moves the field like a latency; nothing goes below the base.
  EXPECT_EQ(member_sync_latency(delay, 11025, 4410), 55477u - 4410u);
  EXPECT_EQ(member_sync_latency(delay, 22050, 4410), kGroupBaseSyncLatency);
  const int64_t none[] = {-500};
  EXPECT_EQ(group_delay(none), kGroupBaseSyncLatency);
}

TEST(GroupSync, TimelineMapsInstantsToFramesBothWays) {
  GroupTimeline t{1000000, 44100};
  EXPECT_EQ(t.frame_at(1000000), 44100);
  EXPECT_EQ(t.frame_at(2000000), 88200);
  EXPECT_EQ(t.frame_at(500000), 44100 - 22050); // before the anchor
  EXPECT_EQ(t.time_of(88200), 2000000u);
  EXPECT_EQ(t.time_of(0), 0u);
  for (int64_t k : {44100 + 352, 44100 + 352 * 1000})
    EXPECT_LE(std::abs(t.frame_at(t.time_of(k)) - k), 1) << k;
}

TEST(GroupSync, GapsOfSilenceMapStreamFramesToTheSourceFramesTheyHold) {
  Gaps g;
  g.add(1000, 500); // stream 1000..1499 silent
  g.add(1500, 100); // a dry spell that goes on: one gap
  g.add(3000, 200);
  EXPECT_EQ(g.count, 2u);
  struct Case {
    int64_t stream, source;
    bool inside;
  } cases[] = {
      {0, 0, false},       {999, 999, false},   {1000, 1000, true}, {1300, 1000, true},  {1599, 1000, true},
      {1600, 1000, false}, {2000, 1400, false}, {3100, 2400, true}, {3200, 2400, false}, {5000, 4200, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(g.source_of(c.stream), c.source) << c.stream;
    EXPECT_EQ(g.inside(c.stream), c.inside) << c.stream;
  }
  // Gaps played out fold into one count; the map beyond them is the same.
  g.fold_heard(1700);
  EXPECT_EQ(g.count, 1u);
  EXPECT_EQ(g.source_of(2000), 1400);
  EXPECT_EQ(g.source_of(5000), 4200);
  // More gaps than the array holds fold the oldest.
  for (int64_t i = 0; i < 20; ++i)
    g.add(10000 + i * 1000, 10);
  EXPECT_LE(g.count, Gaps::kMax);
  EXPECT_EQ(g.source_of(40000), 40000 - 600 - 200 - 20 * 10);
}

class GroupEvents {
public:
  static void listener(zelcast_group *, zelcast_client *member, uint32_t code, const char *t1, const char *t2,
                       void *data) {
    auto *self = static_cast<GroupEvents *>(data);
    std::lock_guard l(self->m_);
    self->events_.push_back({code, member, t1 ? t1 : "", t2 ? t2 : ""});
  }
  struct Entry {
    uint32_t code;
    zelcast_client *member;
    std::string text1, text2;
  };
  std::vector<Entry> events() const {
    std::lock_guard l(m_);
    return events_;
  }
  size_t count(uint32_t code) const {
    size_t n = 0;
    for (const auto &e : events())
      n += e.code == code;
    return n;
  }
  bool wait_for(uint32_t code, size_t n, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (count(code) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

private:
  mutable std::mutex m_;
  std::vector<Entry> events_;
};

struct Member {
  FakeSpeaker speaker;
  zelcast_client *client = nullptr;
  EventLog log;
  Member() {
    client = zelcast_client_new();
    zelcast_client_set_event_listener(client, EventLog::listener, &log);
  }
  ~Member() { zelcast_client_release(client); }
  // Frame indices of the PCM packets received, decrypted with `key` if set.
  std::vector<uint32_t> frames(size_t from = 0) const {
    std::optional<std::array<uint8_t, 16>> key, iv;
    if (encrypted) {
      key = speaker.session_key(shared_rsa_key_pem());
      iv = speaker.session_iv();
    }
    std::vector<uint32_t> out;
    auto audio = speaker.audio();
    for (size_t i = from; i < audio.size(); ++i)
      out.push_back(first_frame_index(FakeSpeaker::payload(audio[i], key ? &*key : nullptr, iv ? &*iv : nullptr)));
    return out;
  }
  bool encrypted = false;
};

class GroupTest : public ::testing::Test {
protected:
  void SetUp() override {
    group = zelcast_group_new();
    ASSERT_NE(group, nullptr);
    zelcast_group_set_event_listener(group, GroupEvents::listener, &events);
  }
  void TearDown() override {
    if (group) zelcast_group_release(group);
    members.clear();
    for (const auto &p : files)
      std::remove(p.c_str());
  }
  Member &member(bool encrypt = false) {
    members.push_back(std::make_unique<Member>());
    Member &m = *members.back();
    if (encrypt) {
      zelcast_set_key_text(shared_rsa_key_pem().c_str());
      zelcast_client_set_encrypt(m.client, 1);
      m.encrypted = true;
    }
    EXPECT_EQ(zelcast_client_connect(m.client, "127.0.0.1", m.speaker.rtsp_port(), 2000), 0u);
    // A sender's first sequence number comes from the millisecond clock:
    // the next member's sender is made in a later millisecond, so members'
    // numbers differ.
    std::this_thread::sleep_for(2ms);
    return m;
  }
  std::string source(const std::string &name, double seconds) {
    files.push_back(write_indexed_wav(name, static_cast<uint32_t>(seconds * 44100)));
    return files.back();
  }
  // Waits until the speaker's audio stops growing for `quiet`.
  static size_t settled(const FakeSpeaker &s, std::chrono::milliseconds quiet = 150ms) {
    size_t n = s.audio_count();
    for (;;) {
      std::this_thread::sleep_for(quiet);
      size_t m = s.audio_count();
      if (m == n) return n;
      n = m;
    }
  }

  zelcast_group *group = nullptr;
  GroupEvents events;
  std::vector<std::unique_ptr<Member>> members;
  std::vector<std::string> files;
};

// Every member gets every frame of the source once, in order, with its own
// sequence numbers (and key); the syncs of both come from one timeline: the
// same frame at offset 16 relative to each member's first timestamp, and
// each member's latency field D - A_i, with member b announcing 22,050.
TEST_F(GroupTest, EveryMemberGetsTheSourceInStepWithItsOwnNumbersAndKey) {
  Member &a = member(false);
  Member &b = member(true);
  b.speaker.set_extra_headers("RECORD", "Audio-Latency: 22050\r\n");
  ASSERT_EQ(zelcast_group_add(group, a.client), 0u);
  ASSERT_EQ(zelcast_group_add(group, b.client), 0u);
  const double seconds = 2.5;
  ASSERT_EQ(zelcast_group_play_audio(group, source("group_step", seconds).c_str(), 0, -20.0f), 0u);
  EXPECT_EQ(zelcast_group_get_duration(group), 2);
  ASSERT_TRUE(events.wait_for(ZELCAST_EVENT_STOPPED, 1, scaled(15000ms)));
  EXPECT_EQ(events.count(ZELCAST_EVENT_STOPPED), 1u);
  const size_t packets = (static_cast<size_t>(seconds * 44100) + 351) / 352;
  for (Member *m : {&a, &b}) {
    SCOPED_TRACE(m == &a ? "a" : "b");
    auto audio = m->speaker.audio();
    ASSERT_GT(audio.size(), packets);
    // The lead-in's silence, then the source.
    auto frames = m->frames();
    for (size_t i = 0; i < kLeadInPackets; ++i)
      ASSERT_EQ(frames[i], 0u) << i;
    for (size_t i = 0; i < packets; ++i) {
      ASSERT_EQ(frames[kLeadInPackets + i], i * 352) << i;
    }
    for (size_t i = 1; i < kLeadInPackets + packets; ++i) {
      ASSERT_EQ(seq_of(audio[i]), static_cast<uint16_t>(seq_of(audio[0]) + i));
      ASSERT_EQ(ts_of(audio[i]), ts_of(audio[0]) + i * 352);
    }
    // The tail is silence.
    EXPECT_EQ(FakeSpeaker::payload(audio.back()).size() >= 1408, true);
    auto control = m->speaker.control();
    ASSERT_GE(control.size(), 3u);
    // The group's first sync anchors the stream on its timeline: it names
    // a frame after the first packet's, within the time a first sync waits
    // for a speaker that never asks for the sender's clock (this one).
    EXPECT_EQ(control[0].bytes[0], 0x90);
    EXPECT_LE(be32(control[0].bytes, 16) - ts_of(audio[0]), kFirstSyncWaitUs * 44100 / 1000000 + 2 * 1411);
    EXPECT_EQ(m->log.count(ZELCAST_EVENT_STOPPED), 0u) << "the group's event, not the member's";
  }
  EXPECT_NE(seq_of(a.speaker.audio()[0]), seq_of(b.speaker.audio()[0]));
  // Session keys differ (b encrypts: its payload as sent is not the PCM).
  EXPECT_NE(FakeSpeaker::payload(b.speaker.audio()[1]), FakeSpeaker::payload(a.speaker.audio()[1]));

  // Every sync is the group's (the handshake sends none of its own, which
  // would carry the single client's latency field): they pair up tick by
  // tick.
  auto ca = a.speaker.control(), cb = b.speaker.control();
  const uint32_t ta = ts_of(a.speaker.audio()[0]), tb = ts_of(b.speaker.audio()[0]);
  const size_t n = std::min(ca.size(), cb.size());
  ASSERT_GE(n, 3u);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ca[i].bytes[0], i == 0 ? 0x90 : 0x80);
    EXPECT_EQ(be32(ca[i].bytes, 16) - ta, be32(cb[i].bytes, 16) - tb);
    EXPECT_EQ(be32(ca[i].bytes, 8), be32(cb[i].bytes, 8)) << "one clock reading per tick";
    EXPECT_EQ(be32(ca[i].bytes, 16) - be32(ca[i].bytes, 4), 44452u + 11025u);
    EXPECT_EQ(be32(cb[i].bytes, 16) - be32(cb[i].bytes, 4), 44452u);
  }
  // The timeline moves at the stream's rate: a second between ticks.
  const uint32_t step = be32(ca[2].bytes, 16) - be32(ca[1].bytes, 16);
  ASSERT_GE(n, 3u);
  EXPECT_NEAR(static_cast<double>(step), 44100.0, 44100.0 * 0.2);
}

// Members of different modes in one group: the ALAC frame of each packet is
// encoded once and sealed with each member's key; the PCM member gets the
// same frames as PCM.
TEST_F(GroupTest, MembersOfEveryModeGetTheSameAudio) {
  Member &pcm = member(false);
  Member &alac = member(false);
  Member &sealed = member(true);
  ASSERT_EQ(zelcast_client_set_encode(alac.client, 1), ZELCAST_ERR_CONNECTED) << "set before connecting";
  // Reconnect the two ALAC members with ALAC set.
  for (Member *m : {&alac, &sealed}) {
    zelcast_client_disconnect(m->client);
    ASSERT_EQ(zelcast_client_set_encode(m->client, 1), 0u);
    ASSERT_EQ(zelcast_client_connect(m->client, "127.0.0.1", m->speaker.rtsp_port(), 2000), 0u);
  }
  for (Member *m : {&pcm, &alac, &sealed})
    ASSERT_EQ(zelcast_group_add(group, m->client), 0u);
  ASSERT_EQ(zelcast_group_play_audio(group, source("group_modes", 2.0).c_str(), 0, -20.0f), 0u);
  for (Member *m : {&pcm, &alac, &sealed})
    ASSERT_TRUE(m->speaker.wait_for_audio(100, scaled(4000ms)));
  const auto key = sealed.speaker.session_key(shared_rsa_key_pem());
  const auto iv = sealed.speaker.session_iv();
  ASSERT_TRUE(key && iv);
  auto pa = pcm.speaker.audio(), aa = alac.speaker.audio(), sa = sealed.speaker.audio();
  auto frames = pcm.frames();
  AlacDecoder decoder(352, 2);
  ASSERT_TRUE(decoder.ok());
  for (size_t i = kLeadInPackets; i < 100; ++i) {
    SCOPED_TRACE(i);
    const auto clear = FakeSpeaker::payload(aa[i]);
    const auto opened = FakeSpeaker::payload(sa[i], &*key, &*iv);
    ASSERT_GE(opened.size(), clear.size());
    ASSERT_TRUE(std::equal(clear.begin(), clear.end(), opened.begin())) << "one encode, two keys";
    std::vector<int16_t> out;
    ASSERT_TRUE(decoder.decode(clear.data(), clear.size(), out));
    ASSERT_GE(out.size(), 2u);
    const uint32_t k = static_cast<uint16_t>(out[0]) | uint32_t{static_cast<uint16_t>(out[1])} << 16;
    ASSERT_EQ(k, frames[i]);
    ASSERT_EQ(k, (i - kLeadInPackets) * 352);
  }
}

// Pause, resume, seek and stop reach every member as one.
TEST_F(GroupTest, PauseResumeSeekAndStopActOnEveryMember) {
  Member &a = member();
  Member &b = member();
  ASSERT_EQ(zelcast_group_add(group, a.client), 0u);
  ASSERT_EQ(zelcast_group_add(group, b.client), 0u);
  EXPECT_EQ(zelcast_group_pause(group), ZELCAST_ERR_NOT_RECORDING);
  EXPECT_EQ(zelcast_group_set_progress(group, 1), ZELCAST_ERR_NOT_RECORDING);
  ASSERT_EQ(zelcast_group_play_audio(group, source("group_transport", 10.0).c_str(), 0, -20.0f), 0u);
  ASSERT_TRUE(a.speaker.wait_for_audio(100, scaled(5000ms)));
  std::this_thread::sleep_for(500ms);

  ASSERT_EQ(zelcast_group_pause(group), 0u);
  for (Member *m : {&a, &b})
    EXPECT_TRUE(m->speaker.wait_for("FLUSH", 1, 1000ms));
  const size_t na = settled(a.speaker), nb = b.speaker.audio_count();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a.speaker.audio_count(), na) << "nothing after the pause";
  EXPECT_EQ(b.speaker.audio_count(), nb);
  EXPECT_EQ(na, nb) << "the same packets to both";
  const uint32_t paused_at = a.frames().back();

  ASSERT_EQ(zelcast_group_resume(group), 0u);
  ASSERT_TRUE(a.speaker.wait_for_audio(na + 20, scaled(3000ms)));
  ASSERT_TRUE(b.speaker.wait_for_audio(nb + 20, scaled(3000ms)));
  const uint32_t resumed_a = a.frames(na + kLeadInPackets).front(),
                 resumed_b = b.frames(nb + kLeadInPackets).front();
  EXPECT_EQ(resumed_a, resumed_b);
  // Back by what the speakers had not played (about the group's delay of
  // 1.26 s), never past the start; the lead-in's silence first.
  EXPECT_LE(resumed_a, paused_at);
  EXPECT_GE(paused_at - resumed_a, 44100u) << paused_at << " " << resumed_a;
  for (Member *m : {&a, &b}) {
    // A first sync re-anchors each speaker after the flush.
    auto control = m->speaker.control();
    EXPECT_TRUE(std::any_of(control.begin() + 1, control.end(), [](const Datagram &d) { return d.bytes[0] == 0x90; }));
  }

  EXPECT_EQ(zelcast_group_set_progress(group, 100), ZELCAST_ERR_INVALID_ARGUMENT);
  a.speaker.clear_datagrams();
  b.speaker.clear_datagrams();
  ASSERT_EQ(zelcast_group_set_progress(group, 5), 0u);
  for (Member *m : {&a, &b})
    EXPECT_TRUE(m->speaker.wait_for("FLUSH", 2, 1000ms));
  ASSERT_TRUE(a.speaker.wait_for_audio(kLeadInPackets + 10, scaled(3000ms)));
  ASSERT_TRUE(b.speaker.wait_for_audio(kLeadInPackets + 10, scaled(3000ms)));
  // Packets of the old position may have been on their way; from frame 5 s
  // on both get the same frames.
  std::vector<uint32_t> after[2];
  for (int i = 0; i < 2; ++i) {
    auto f = (i ? b : a).frames();
    auto it = std::find(f.begin(), f.end(), 5u * 44100u);
    ASSERT_NE(it, f.end()) << i;
    after[i].assign(it, f.end());
  }
  const size_t common = std::min(after[0].size(), after[1].size());
  ASSERT_GE(common, 5u);
  for (size_t i = 0; i < common; ++i)
    ASSERT_EQ(after[0][i], after[1][i]) << i;
  EXPECT_GE(zelcast_group_get_progress(group), 5);

  ASSERT_EQ(zelcast_group_stop(group), 0u);
  for (Member *m : {&a, &b}) {
    EXPECT_TRUE(m->speaker.wait_for("TEARDOWN", 1, 1000ms));
    EXPECT_EQ(zelcast_client_isconnected(m->client), 1);
  }
  const size_t after_stop = settled(a.speaker);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a.speaker.audio_count(), after_stop);
  uint32_t count = 0;
  EXPECT_EQ(zelcast_group_get_members(group, nullptr, 0, &count), 0u);
  EXPECT_EQ(count, 2u) << "stopped members stay in the group";
  // A new play sets the sessions up again.
  ASSERT_EQ(zelcast_group_play_audio(group, files.back().c_str(), 0, -20.0f), 0u);
  EXPECT_TRUE(b.speaker.wait_for("RECORD", 2, 2000ms));
}

// A member's own transport is the group's while it is in one; its other
// calls stay its own.
TEST_F(GroupTest, MemberCallsAreRefusedOrAnsweredByTheGroup) {
  EXPECT_EQ(zelcast_group_play_audio(group, "/nonexistent.wav", 0, -20.0f), ZELCAST_ERR_GROUP_EMPTY);
  Member &a = member();
  zelcast_client *idle = zelcast_client_new();
  EXPECT_EQ(zelcast_group_add(group, idle), ZELCAST_ERR_NOT_CONNECTED);
  zelcast_client_release(idle);
  ASSERT_EQ(zelcast_group_add(group, a.client), 0u);
  EXPECT_EQ(zelcast_group_add(group, a.client), ZELCAST_ERR_IN_GROUP);
  zelcast_group *other = zelcast_group_new();
  EXPECT_EQ(zelcast_group_add(other, a.client), ZELCAST_ERR_IN_GROUP);
  EXPECT_EQ(zelcast_group_remove(other, a.client), ZELCAST_ERR_NOT_IN_GROUP);
  EXPECT_EQ(zelcast_group_set_member_offset(other, a.client, 0), ZELCAST_ERR_NOT_IN_GROUP);
  zelcast_group_release(other);
  EXPECT_EQ(zelcast_group_set_member_offset(group, a.client, 6000000), ZELCAST_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(zelcast_group_set_member_offset(group, a.client, 100000), 0u);

  const std::string path = source("group_refused", 5.0);
  ASSERT_EQ(zelcast_group_play_audio(group, path.c_str(), 2, -20.0f), 0u);
  ASSERT_TRUE(a.speaker.wait_for_audio(20, scaled(3000ms)));
  zelcast_stream *stream = nullptr;
  ASSERT_EQ(zelcast_stream_new(ZELCAST_PCM_S16, 44100, 2, 0, &stream), 0u);
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct Refused {
    const char *name;
    uint32_t result;
  };
  const Refused refused[] = {
      {"play", zelcast_client_play_audio(a.client, path.c_str(), 0, -20.0f)},
      {"play a stream", zelcast_client_play_stream(a.client, stream, -20.0f)},
      {"play a descriptor", zelcast_client_play_fd(a.client, fd, 0, 0, -20.0f)},
      {"pause", zelcast_client_pause(a.client)},
      {"resume", zelcast_client_resume(a.client)},
      {"stop", zelcast_client_stop(a.client)},
      {"seek", zelcast_client_set_progress(a.client, 1)},
  };
  for (const Refused &r : refused)
    EXPECT_EQ(r.result, ZELCAST_ERR_IN_GROUP) << r.name;
  close(fd);
  zelcast_stream_release(stream);
  EXPECT_EQ(a.speaker.methods().size(), 5u) << "nothing sent to the speaker for them";
  EXPECT_EQ(zelcast_client_set_volume(a.client, -5.0f), 0u);
  EXPECT_TRUE(a.speaker.wait_for("SET_PARAMETER", 2, 1000ms));
  EXPECT_EQ(zelcast_client_get_duration(a.client), 5);
  EXPECT_EQ(zelcast_client_get_progress(a.client), zelcast_group_get_progress(group));
  EXPECT_GE(zelcast_client_get_progress(a.client), 2);
  zelcast_client *listed[4] = {};
  uint32_t count = 0;
  ASSERT_EQ(zelcast_group_get_members(group, listed, 4, &count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(listed[0], a.client);

  // Out of the group, the client's calls are its own again.
  ASSERT_EQ(zelcast_group_remove(group, a.client), 0u);
  EXPECT_TRUE(a.speaker.wait_for("TEARDOWN", 1, 1000ms));
  EXPECT_EQ(zelcast_group_remove(group, a.client), ZELCAST_ERR_NOT_IN_GROUP);
  EXPECT_EQ(zelcast_client_play_audio(a.client, path.c_str(), 0, -20.0f), 0u);
  EXPECT_EQ(zelcast_group_add(group, a.client), ZELCAST_ERR_IN_GROUP) << "streaming on its own";
  ASSERT_TRUE(a.speaker.wait_for_audio(a.speaker.audio_count() + 10, scaled(2000ms)));
  EXPECT_EQ(zelcast_client_pause(a.client), 0u);
  EXPECT_EQ(zelcast_group_add(group, a.client), ZELCAST_ERR_IN_GROUP) << "paused on its own";
  // Stopped, it joins (an idle group), and its own timers send nothing more.
  EXPECT_EQ(zelcast_client_stop(a.client), 0u);
  EXPECT_EQ(zelcast_group_stop(group), 0u);
  ASSERT_EQ(zelcast_group_add(group, a.client), 0u);
  EXPECT_FALSE(engine_has_source(a.client->solo));
  const size_t syncs = a.speaker.control().size();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(a.speaker.control().size(), syncs);
}

// Members removed, lost or disconnected leave; the others play on to the end.
TEST_F(GroupTest, MembersThatLeaveDoNotStopTheOthers) {
  Member &a = member();
  Member &removed = member();
  Member &lost = member();
  Member &gone = member();
  for (Member *m : {&a, &removed, &lost, &gone})
    ASSERT_EQ(zelcast_group_add(group, m->client), 0u);
  ASSERT_EQ(zelcast_group_play_audio(group, source("group_leave", 4.0).c_str(), 0, -20.0f), 0u);
  ASSERT_TRUE(a.speaker.wait_for_audio(40, scaled(3000ms)));

  ASSERT_EQ(zelcast_group_remove(group, removed.client), 0u);
  EXPECT_TRUE(removed.speaker.wait_for("TEARDOWN", 1, 1000ms));
  lost.speaker.drop_connection();
  EXPECT_TRUE(lost.log.wait_for(ZELCAST_EVENT_CONNECTION_LOST, scaled(3000ms)));
  EXPECT_EQ(zelcast_client_disconnect(gone.client), 0u);
  ASSERT_TRUE(events.wait_for(ZELCAST_EVENT_GROUP_MEMBER_LEFT, 2, scaled(3000ms)));
  const size_t lost_count = settled(lost.speaker), gone_count = settled(gone.speaker);

  ASSERT_TRUE(events.wait_for(ZELCAST_EVENT_STOPPED, 1, scaled(15000ms)));
  EXPECT_EQ(lost.speaker.audio_count(), lost_count);
  EXPECT_EQ(gone.speaker.audio_count(), gone_count);
  // The one left got every frame.
  auto f = a.frames();
  const size_t packets = (4 * 44100 + 351) / 352;
  ASSERT_GE(f.size(), packets);
  for (size_t i = 0; i < packets; ++i)
    ASSERT_EQ(f[kLeadInPackets + i], i * 352) << i;
  auto ev = events.events();
  std::vector<std::string> reasons;
  for (const auto &e : ev)
    if (e.code == ZELCAST_EVENT_GROUP_MEMBER_LEFT) {
      reasons.push_back(e.text1);
      EXPECT_EQ(e.text2, "127.0.0.1");
      EXPECT_TRUE(e.member == lost.client || e.member == gone.client);
    }
  std::sort(reasons.begin(), reasons.end());
  EXPECT_EQ(reasons, (std::vector<std::string>{"connection closed", "disconnected"}));
  uint32_t count = 0;
  zelcast_group_get_members(group, nullptr, 0, &count);
  EXPECT_EQ(count, 1u);
  // Those that left take their own calls again.
  EXPECT_NE(zelcast_client_pause(lost.client), ZELCAST_ERR_IN_GROUP);
  EXPECT_EQ(zelcast_client_stop(removed.client), 0u);
}

// A member's offset (its speaker's own latency setting) comes off its
// latency field and onto the group's delay: the other members' speakers
// wait that much longer.
TEST_F(GroupTest, MemberOffsetMovesItsLatencyField) {
  Member &a = member();
  Member &b = member();
  ASSERT_EQ(zelcast_group_add(group, a.client), 0u);
  ASSERT_EQ(zelcast_group_add(group, b.client), 0u);
  ASSERT_EQ(zelcast_group_set_member_offset(group, b.client, 100000), 0u); // 4,410 frames
  ASSERT_EQ(zelcast_group_play_audio(group, source("group_offset", 3.0).c_str(), 0, -20.0f), 0u);
  ASSERT_TRUE(b.speaker.wait_for_audio(160, scaled(4000ms)));
  for (Member *m : {&a, &b}) {
    auto c = m->speaker.control();
    ASSERT_GE(c.size(), 2u);
    for (size_t i = 0; i < c.size(); ++i)
      EXPECT_EQ(be32(c[i].bytes, 16) - be32(c[i].bytes, 4), m == &a ? 44452u + 4410u : 44452u) << i;
  }
}

// A member added while the group plays joins at the next packet, anchored
// by its first sync on the group's timeline, and event 9 follows. One whose
// speaker needs more time than the group's delay allows is refused.
TEST_F(GroupTest, JoinWhilePlayingStartsInStep) {
  Member &a = member();
  Member &b = member();
  Member &slow = member();
  slow.speaker.set_extra_headers("RECORD", "Audio-Latency: 22050\r\n");
  ASSERT_EQ(zelcast_group_add(group, a.client), 0u);
  ASSERT_EQ(zelcast_group_play_audio(group, source("group_join", 6.0).c_str(), 0, -20.0f), 0u);
  ASSERT_TRUE(a.speaker.wait_for_audio(130, scaled(4000ms)));
  EXPECT_EQ(zelcast_group_add(group, slow.client), ZELCAST_ERR_GROUP_LATENCY);
  EXPECT_TRUE(slow.speaker.wait_for("TEARDOWN", 1, 1000ms));
  EXPECT_EQ(zelcast_client_stop(slow.client), 0u) << "not in the group";
  ASSERT_EQ(zelcast_group_add(group, b.client), 0u);
  ASSERT_TRUE(events.wait_for(ZELCAST_EVENT_GROUP_MEMBER_JOINED, 1, scaled(2000ms)));
  EXPECT_EQ(events.events().front().member, b.client);
  ASSERT_TRUE(b.speaker.wait_for_audio(50, scaled(2000ms)));

  auto ab = b.speaker.audio();
  auto aa = a.speaker.audio();
  const uint32_t k_join = b.frames().front();
  EXPECT_GT(k_join, 0u);
  EXPECT_EQ(k_join % 352, 0u);
  // From there on both get the same frames.
  auto fa = a.frames(), fb = b.frames();
  auto it = std::find(fa.begin(), fa.end(), k_join);
  ASSERT_NE(it, fa.end());
  const size_t ia = static_cast<size_t>(it - fa.begin());
  for (size_t i = 0; i < 40; ++i)
    ASSERT_EQ(fb[i], fa[ia + i]) << i;
  // Its first sync (first flag) anchors its first packet; from then on each
  // tick's syncs name the same frame for both.
  auto cb = b.speaker.control();
  for (int i = 0; i < 100 && cb.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    cb = b.speaker.control();
  }
  ASSERT_GE(cb.size(), 1u);
  EXPECT_EQ(cb[0].bytes[0], 0x90);
  EXPECT_LE(be32(cb[0].bytes, 16) - ts_of(ab[0]), kFirstSyncWaitUs * 44100 / 1000000 + 2 * 1411);
  ASSERT_TRUE(b.speaker.wait_for_audio(50 + 250, scaled(4000ms)));
  cb = b.speaker.control();
  auto ca = a.speaker.control();
  // The timeline frame of a sync: its offset 16 less the member's base.
  const uint32_t base_a = ts_of(aa[ia]) - k_join, base_b = ts_of(ab[0]) - k_join;
  const Datagram &last_b = cb.back();
  const uint32_t kb = be32(last_b.bytes, 16) - base_b;
  bool matched = false;
  for (const Datagram &d : ca)
    matched = matched || (be32(d.bytes, 8) == be32(last_b.bytes, 8) && be32(d.bytes, 16) - base_a == kb);
  EXPECT_TRUE(matched) << "b's sync at one tick names the frame a's does";
}

// Releasing a playing group stops it; its members stay connected and play
// on their own afterwards.
TEST_F(GroupTest, ReleaseWhilePlayingLeavesTheMembersConnectedAndFree) {
  Member &a = member();
  Member &b = member();
  ASSERT_EQ(zelcast_group_add(group, a.client), 0u);
  ASSERT_EQ(zelcast_group_add(group, b.client), 0u);
  const std::string path = source("group_release", 5.0);
  ASSERT_EQ(zelcast_group_play_audio(group, path.c_str(), 0, -20.0f), 0u);
  ASSERT_TRUE(b.speaker.wait_for_audio(30, scaled(3000ms)));
  zelcast_group_release(group);
  group = nullptr;
  for (Member *m : {&a, &b}) {
    EXPECT_TRUE(m->speaker.wait_for("TEARDOWN", 1, 1000ms));
    EXPECT_EQ(zelcast_client_isconnected(m->client), 1);
  }
  const size_t n = settled(a.speaker);
  ASSERT_EQ(zelcast_client_play_audio(a.client, path.c_str(), 0, -20.0f), 0u);
  EXPECT_TRUE(a.speaker.wait_for_audio(n + 10, scaled(3000ms)));
}

} // namespace
} // namespace zel::test
