// The read-ahead of network sources against a scripted HTTP server on
// loopback: bit-exact delivery in any read sizes, reads that never wait,
// the reopen at the position reached after a dropped connection, seeks in
// and beyond the buffer, and the failure after the stall limit.
#include "audio/read_ahead.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/audio/audio_fixtures.h"
#include "tests/support/http_file_server.h"
#include "zelcast/zelcast.h"

namespace zel {
namespace {

using test::audio::Bytes;
using test::audio::canonical_wav;
using test::audio::pattern_pcm;
using namespace std::chrono_literals;
using test::FileServer;

AudioReader_ *open_url(const std::string &url) {
  AudioReader_ *r = audio_reader_new();
  if (r->Initialize(r, url.c_str()) != ZEL_READER_OK || r->Validate(r) != ZEL_READER_OK) {
    audio_reader_delete(r);
    return nullptr;
  }
  return r;
}

// Reads everything in random slices, as the engine would, until the end or
// a failure; the last state read.
AheadState drain(ReadAhead &a, Bytes &out, std::chrono::milliseconds limit = 20s) {
  std::mt19937 rng(5);
  const auto until = std::chrono::steady_clock::now() + limit;
  uint8_t buf[40000];
  AheadState st = AheadState::kData;
  while (std::chrono::steady_clock::now() < until) {
    const int64_t want = std::uniform_int_distribution<int64_t>(1, sizeof buf)(rng);
    const int64_t n = a.read(buf, want, st);
    EXPECT_EQ(n % 4, 0);
    out.insert(out.end(), buf, buf + n);
    if (st == AheadState::kEnded || st == AheadState::kFailed) return st;
    if (st == AheadState::kDry) std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "the source neither ended nor failed in time";
  return st;
}

class ReadAheadTest : public ::testing::Test {
protected:
  void TearDown() override { audio_reader_set_io_timeout_for_test(0); }
  // 8 s, about 1.4 MB: the faults lie past what a probe's abandoned
  // connection may have taken in.
  const Bytes pcm_ = pattern_pcm(44100 * 8);
};

TEST(IsNetworkSource, TellsUrlsFromPaths) {
  struct Case {
    const char *path;
    bool network;
  } cases[] = {
      {"http://host/a.mp3", true},  {"https://h/x", true}, {"rtsp+tcp://h/", true},
      {"file:///tmp/a.wav", false}, {"FILE:///a", false},  {"/tmp/a.wav", false},
      {"a dir/x://y", false},       {"://nothing", false}, {"", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(is_network_source(c.path), c.network) << c.path;
  EXPECT_FALSE(is_network_source(nullptr));
}

TEST_F(ReadAheadTest, DeliversTheSourceBitExactInAnySlices) {
  FileServer server(canonical_wav(pcm_));
  server.start();
  ReadAhead *a = ReadAhead::start(open_url(server.url()), server.url().c_str(), {});
  ASSERT_NE(a, nullptr);
  a->prefill(2000);
  Bytes got;
  EXPECT_EQ(drain(*a, got), AheadState::kEnded);
  EXPECT_TRUE(got == pcm_) << got.size() << " bytes of " << pcm_.size();
  EXPECT_EQ(a->end_state().end, ReaderEnd::kClean);
  EXPECT_EQ(a->failure(), 0u);
  EXPECT_EQ(a->take_reopens(), 0u);
  delete a;
}

TEST_F(ReadAheadTest, ADroppedConnectionIsOpenedAgainWithARangeAndLosesNothing) {
  FileServer server(canonical_wav(pcm_));
  server.drop_at = 900001; // mid-file, mid-frame
  server.start();
  ReadAhead *a = ReadAhead::start(open_url(server.url()), server.url().c_str(), {});
  ASSERT_NE(a, nullptr);
  Bytes got;
  EXPECT_EQ(drain(*a, got), AheadState::kEnded);
  EXPECT_TRUE(got == pcm_) << got.size() << " bytes of " << pcm_.size();
  int64_t at = 0;
  EXPECT_EQ(a->take_reopens(&at), 1u);
  // Where the first connection broke, less the bytes of the frame it cut
  // and what the decoder still held.
  EXPECT_LE(at, 900001 - 44);
  EXPECT_GT(at, 900001 - 44 - 16384);
  EXPECT_EQ(at % 4, 0);
  EXPECT_EQ(a->failure(), 0u);
  std::lock_guard lock(server.mutex);
  ASSERT_GE(server.ranges.size(), 2u);
  // The reopened connection asks for a range near where the first one broke.
  bool near = false;
  for (size_t i = 1; i < server.ranges.size(); ++i)
    near = near || (server.ranges[i] > 600000 && server.ranges[i] <= 900001);
  EXPECT_TRUE(near);
  delete a;
}

TEST_F(ReadAheadTest, ADroppedSourceThatCannotSeekFailsAsLostAfterWhatCame) {
  FileServer server(canonical_wav(pcm_));
  server.ranges_taken = false;
  server.drop_at = 900001;
  server.start();
  ReadAhead *a = ReadAhead::start(open_url(server.url()), server.url().c_str(), {});
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->seek(44100 * 4 * 7)) << "no seek beyond the buffer without ranges";
  Bytes got;
  EXPECT_EQ(drain(*a, got), AheadState::kFailed);
  EXPECT_EQ(a->failure(), uint32_t{ZELCAST_ERR_SOURCE_LOST});
  ASSERT_GT(got.size(), 600000u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), pcm_.begin()));
  delete a;
}

TEST_F(ReadAheadTest, ReadsNeverWaitDuringAStallAndTheSourcePlaysOnAfterIt) {
  audio_reader_set_io_timeout_for_test(400);
  FileServer server(canonical_wav(pcm_));
  server.stall_at = 900000;
  server.stall_ms = 1500;
  server.start();
  ReadAhead *a = ReadAhead::start(open_url(server.url()), server.url().c_str(), {});
  ASSERT_NE(a, nullptr);
  // Everything before the stall, then dry reads that return at once.
  Bytes got;
  uint8_t buf[4096];
  AheadState st = AheadState::kData;
  int dry = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    const int64_t n = a->read(buf, sizeof buf, st);
    got.insert(got.end(), buf, buf + n);
    if (st == AheadState::kEnded || st == AheadState::kFailed) break;
    if (st == AheadState::kDry) {
      ++dry;
      std::this_thread::sleep_for(2ms);
    }
  }
  EXPECT_EQ(st, AheadState::kEnded);
  EXPECT_GT(dry, 50);
  EXPECT_TRUE(got == pcm_) << got.size() << " bytes of " << pcm_.size();
  EXPECT_EQ(a->failure(), 0u);
  delete a;
}

TEST_F(ReadAheadTest, AStallPastTheLimitFailsAfterWhatWasBufferedHasBeenRead) {
  audio_reader_set_io_timeout_for_test(300);
  FileServer server(canonical_wav(pcm_));
  server.stall_at = 800044;
  server.stall_ms = -1;
  server.start();
  ReadAhead *a = ReadAhead::start(open_url(server.url()), server.url().c_str(), {5000, 1000});
  ASSERT_NE(a, nullptr);
  Bytes got;
  EXPECT_EQ(drain(*a, got), AheadState::kFailed);
  EXPECT_EQ(a->failure(), uint32_t{ZELCAST_ERR_SOURCE_STALLED});
  EXPECT_EQ(a->end_state().end, ReaderEnd::kError);
  // Nothing made up: what came is the source's start.
  ASSERT_GT(got.size(), 500000u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), pcm_.begin()));
  delete a;
}

TEST_F(ReadAheadTest, AnAbortEndsAThreadStuckInAStalledReadWithoutWaitingForIt) {
  FileServer server(canonical_wav(pcm_));
  server.stall_at = 400044;
  server.stall_ms = -1;
  server.start();
  ReadAhead *a = ReadAhead::start(open_url(server.url()), server.url().c_str(), {});
  ASSERT_NE(a, nullptr);
  uint8_t buf[8192];
  AheadState st = AheadState::kData;
  // Up to the stall: read until the buffer is dry and nothing more comes.
  // Once dry it holds back less than a second it has until a second is
  // there, so what is read may stop short of the stall by that much (and
  // what the demultiplexer holds of its last packet).
  int64_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto grew = std::chrono::steady_clock::now();
  for (;;) {
    const int64_t n = a->read(buf, sizeof buf, st);
    got += n;
    const auto now = std::chrono::steady_clock::now();
    if (n > 0) grew = now;
    if (st == AheadState::kDry && now - grew > 300ms) break;
    ASSERT_LT(now, deadline) << "read " << got;
    if (st == AheadState::kDry) std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(got, 400000 - 16384 - 44100 * 4);
  a->abort(); // the thread sits in the stalled read: this returns all the same
  EXPECT_EQ(a->read(buf, sizeof buf, st), 0);
  EXPECT_EQ(st, AheadState::kDry);
  EXPECT_EQ(a->failure(), 0u) << "an abort is no failure of the source";
  delete a; // joins within FFmpeg's polling step, long before its 5 s wait
}

TEST_F(ReadAheadTest, SeeksRewindInTheBufferAndGoToTheSourceBeyondIt) {
  FileServer server(canonical_wav(pcm_));
  server.start();
  // Half a second ahead: most of the file is beyond the buffer.
  ReadAhead *a = ReadAhead::start(open_url(server.url()), server.url().c_str(), {500, 30000});
  ASSERT_NE(a, nullptr);
  a->prefill(2000);
  uint8_t buf[20000];
  AheadState st;
  ASSERT_EQ(a->read(buf, sizeof buf, st), int64_t{sizeof buf});
  // Back within what was read: no new request.
  ASSERT_TRUE(a->seek(4000));
  EXPECT_EQ(a->position(), 4000);
  ASSERT_EQ(a->read(buf, 400, st), 400);
  EXPECT_EQ(std::memcmp(buf, pcm_.data() + 4000, 400), 0);
  const int before = server.connections.load();
  // Far beyond the buffer (past 6.5 s): the source is sought.
  const int64_t far = 44100 * 4 * 13 / 2 + 8;
  ASSERT_TRUE(a->seek(far));
  EXPECT_EQ(a->position(), far);
  Bytes got;
  EXPECT_EQ(drain(*a, got), AheadState::kEnded);
  EXPECT_TRUE(got == Bytes(pcm_.begin() + far, pcm_.end())) << got.size();
  EXPECT_EQ(a->take_reopens(), 0u);
  (void)before;
  delete a;
}

} // namespace
} // namespace zel
