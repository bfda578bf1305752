// Decoding reader, positions and ends: a seek delivers what a linear decode
// delivers at the same offset, the length is what a linear decode delivers,
// and the reader tells a clean end from a cut file or a read error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "audio/reader_prototypes.h"
#include "tests/audio/audio_fixtures.h"
#include "tests/support/log_capture.h"

namespace {

using namespace zel::test::audio;
using zel::ReaderEnd;

struct Reader {
  struct AudioReader_ *r = zel::audio_reader_new();
  ~Reader() { zel::audio_reader_delete(r); }
  bool usable(const std::string &path) { return r->Initialize(r, path.c_str()) == 1 && r->Validate(r) == 1; }
};

struct SeekFixture : ::testing::Test {
  ScratchDir dir;
  void SetUp() override {
    if (!have_ffmpeg()) GTEST_SKIP() << "the ffmpeg command line is not installed";
  }
};

// Two chirps, so that every stretch of the signal is unlike every other and
// a comparison finds one alignment only.
std::string chirps(int rate, double seconds, int channels) {
  std::string l = "0.5*sin(2*PI*(200+300*t)*t)", r = "0.3*sin(2*PI*(900-70*t)*t+1)";
  return "aevalsrc=exprs=" + (channels == 1 ? l : l + "|" + r) + ":s=" + std::to_string(rate) +
         ":d=" + std::to_string(seconds);
}

int16_t sample_at(const Bytes &b, size_t i) {
  return static_cast<int16_t>(b[2 * i] | b[2 * i + 1] << 8);
}

// Where `got` (PCM read after a seek to frame `target`) best lines up with
// the linear decode, as a frame offset from `target`, and the largest sample
// difference at that alignment.
struct Alignment {
  long offset = 0;
  int max_diff = 0;
};
Alignment align(const Bytes &linear, const Bytes &got, long target, long search) {
  const long frames = static_cast<long>(linear.size() / 4);
  const long n = std::min<long>(static_cast<long>(got.size() / 4), 4096);
  Alignment best{0, INT32_MAX};
  long best_sum = LONG_MAX;
  for (long d = -search; d <= search; ++d) {
    long at = target + d;
    if (at < 0 || at + n > frames) continue;
    long sum = 0;
    int worst = 0;
    for (long i = 0; i < 2 * n && sum < best_sum; ++i) {
      int diff = std::abs(sample_at(got, static_cast<size_t>(i)) -
                          sample_at(linear, static_cast<size_t>(2 * at + i)));
      sum += diff;
      worst = std::max(worst, diff);
    }
    if (sum < best_sum) {
      best_sum = sum;
      best = {d, worst};
    }
  }
  return best;
}

struct Format {
  const char *name;
  int rate;
  int channels;
  std::vector<std::string> args; // ffmpeg output options
  const char *ext;
  long max_offset;          // frames a seek may land off its target
  long length_slack;        // frames the announced length may differ from a linear decode's
  int sample_tolerance = 0; // largest sample difference at the alignment found
};

std::ostream &operator<<(std::ostream &os, const Format &f) {
  return os << f.name;
}

// On 64-bit ARM, FFmpeg's vector code rounds a sample now and then one step
// apart depending on where a buffer starts, so a decode that started at a
// seek may differ from the linear one by one step (the frames line up all
// the same); elsewhere the two are identical.
int sample_tolerance(const Format &f) {
#if defined(__aarch64__)
  return std::max(f.sample_tolerance, 1);
#else
  return f.sample_tolerance;
#endif
}

struct SeekTest : SeekFixture, ::testing::WithParamInterface<Format> {};

TEST_P(SeekTest, SeekDeliversTheLinearDecodeAtTheTargetAndTheLengthIsExact) {
  const Format &f = GetParam();
  std::string path = dir.file(std::string("src.") + f.ext);
  ASSERT_TRUE(ffmpeg_make(chirps(f.rate, 6.3, f.channels), f.args, path));

  Reader lin;
  ASSERT_TRUE(lin.usable(path));
  Bytes linear = drain(lin.r);
  const long frames = static_cast<long>(linear.size() / 4);
  ASSERT_GT(frames, 44100 * 6);
  const long length = static_cast<long>(zel::audio_reader_frames(lin.r));
  EXPECT_LE(std::abs(length - frames), f.length_slack) << "announced " << length << ", decoded " << frames;
  EXPECT_EQ(zel::audio_reader_end_state(lin.r).end, ReaderEnd::kClean);

  // One reader seeks to every target in turn, forwards and back.
  Reader rd;
  ASSERT_TRUE(rd.usable(path));
  long worst_offset = 0;
  int worst_diff = 0;
  const long targets[] = {44100 * 3 + 333, 0,         1, 1001, 100000, 44100 * 5 + 7, frames / 2 + 1, 2,
                          frames - 5000,   frames - 1};
  for (long target : targets) {
    SCOPED_TRACE("target frame " + std::to_string(target));
    ASSERT_EQ(rd.r->SetDataPosition(rd.r, target * 4), 1u);
    EXPECT_EQ(rd.r->GetDataPosition(rd.r), target * 4);
    EXPECT_EQ(zel::audio_reader_end_state(rd.r).end, ReaderEnd::kStillReading);
    Bytes got(8192 * 4);
    int64_t n = rd.r->ReadData(rd.r, got.data(), static_cast<int64_t>(got.size()));
    long want = std::min<long>(8192, frames - target);
    // Near the end the read may run short by as much as the seek is off.
    ASSERT_GE(n, (want - f.max_offset) * 4);
    got.resize(static_cast<size_t>(n));
    // A short read at the very end is compared where it stands: a few
    // frames of fading signal would line up anywhere.
    Alignment a =
        n >= 4096 ? align(linear, got, target, std::max(f.max_offset, 64L)) : align(linear, got, target, 0);
    worst_offset = std::max(worst_offset, std::abs(a.offset));
    worst_diff = std::max(worst_diff, a.max_diff);
    EXPECT_LE(std::abs(a.offset), f.max_offset);
    EXPECT_LE(a.max_diff, sample_tolerance(f)) << "at offset " << a.offset;
  }
  std::printf(
      "[ %s ] largest seek offset %ld frames, largest sample difference %d, length %ld vs %ld decoded\n",
      f.name, worst_offset, worst_diff, length, frames);
  RecordProperty("max_seek_offset_frames", static_cast<int>(worst_offset));

  // At the very end and past it the reader has nothing more, and it ended clean.
  for (long target : {frames, frames + 44100}) {
    ASSERT_EQ(rd.r->SetDataPosition(rd.r, target * 4), 1u);
    uint8_t buf[64];
    EXPECT_EQ(rd.r->ReadData(rd.r, buf, sizeof buf), 0);
    EXPECT_EQ(zel::audio_reader_end_state(rd.r).end, ReaderEnd::kClean);
  }
  // A seek back after the end reads again.
  ASSERT_EQ(rd.r->SetDataPosition(rd.r, 0), 1u);
  EXPECT_EQ(zel::audio_reader_end_state(rd.r).end, ReaderEnd::kStillReading);
  Bytes again(4096);
  ASSERT_EQ(rd.r->ReadData(rd.r, again.data(), 4096), 4096);
  EXPECT_EQ(again, Bytes(linear.begin(), linear.begin() + 4096));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SeekTest,
    ::testing::Values(
        Format{"mp3_cbr", 44100, 2, {"-c:a", "libmp3lame", "-b:a", "128k"}, "mp3", 1152, 1152},
        Format{"mp3_vbr_48k_mono", 48000, 1, {"-c:a", "libmp3lame", "-q:a", "5"}, "mp3", 1152, 1152},
        Format{"vorbis", 44100, 2, {"-c:a", "libvorbis", "-q:a", "3"}, "ogg", 1024, 0},
        Format{"vorbis_48k_mono", 48000, 1, {"-c:a", "libvorbis"}, "ogg", 1024, 0},
        Format{"flac", 44100, 2, {"-c:a", "flac", "-sample_fmt", "s16"}, "flac", 1, 0},
        Format{"flac_48k_24bit", 48000, 2, {"-c:a", "flac", "-sample_fmt", "s32"}, "flac", 1, 0},
        // The AAC decoder fills some bands with noise from a generator that
        // runs through the whole decode: after a seek the positions are
        // exact but that noise differs. Without noise bands it is bit-exact.
        Format{"aac_m4a", 44100, 2, {"-c:a", "aac", "-b:a", "128k"}, "m4a", 1024, 1024, 512},
        Format{"aac_m4a_48k", 48000, 2, {"-c:a", "aac"}, "m4a", 1024, 1024, 512},
        Format{"aac_m4a_no_noise", 44100, 2, {"-c:a", "aac", "-aac_pns", "0"}, "m4a", 1024, 1024},
        Format{"wav_48k", 48000, 2, {"-c:a", "pcm_s16le"}, "wav", 1, 0},
        Format{"wav_direct", 44100, 2, {"-c:a", "pcm_s16le"}, "wav", 0, 0}),
    [](const auto &row) { return std::string(row.param.name); });

// A file of which the second half is gone plays to where it stops and says
// so; the whole file ends clean.
TEST_F(SeekFixture, CutFileEndsEarlyWithThePositionReached) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"cut.mp3", {"-c:a", "libmp3lame"}},
      {"cut.flac", {"-c:a", "flac"}},
      {"cut.wav", {"-c:a", "pcm_s16le", "-ar", "48000"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string whole = dir.file(std::string("whole-") + c.name), cut = dir.file(c.name);
    ASSERT_TRUE(ffmpeg_make(chirps(44100, 6, 2), c.args, whole));
    Bytes bytes = read_file(whole);
    ASSERT_EQ(run_program({"head", "-c", std::to_string(bytes.size() / 2), whole}, cut), 0);

    Reader full;
    ASSERT_TRUE(full.usable(whole));
    Bytes all = drain(full.r);
    zel::ReaderEndState s = zel::audio_reader_end_state(full.r);
    EXPECT_EQ(s.end, ReaderEnd::kClean);
    EXPECT_EQ(s.position_frames, static_cast<int64_t>(all.size() / 4));

    Reader half;
    ASSERT_TRUE(half.usable(cut));
    EXPECT_EQ(zel::audio_reader_end_state(half.r).end, ReaderEnd::kStillReading);
    Bytes part = drain(half.r);
    s = zel::audio_reader_end_state(half.r);
    EXPECT_EQ(s.end, ReaderEnd::kEarly);
    EXPECT_EQ(s.position_frames, static_cast<int64_t>(part.size() / 4));
    EXPECT_NEAR(static_cast<double>(s.position_frames), 44100 * 3, 44100 * 0.2);
    EXPECT_NEAR(static_cast<double>(s.announced_frames), static_cast<double>(all.size() / 4), 1152);
  }
}

// A FIFO fed by hand: the reader takes what comes, cannot seek, and an input
// that stops without ending is a read error once the I/O time-out passes.
TEST_F(SeekFixture, PipeCannotSeekAndAStalledPipeIsAnError) {
  std::string src = dir.file("src.flac"), fifo = dir.file("in.fifo");
  ASSERT_TRUE(ffmpeg_make(chirps(44100, 4, 2), {"-c:a", "flac"}, src));
  Bytes file = read_file(src);
  Reader lin;
  ASSERT_TRUE(lin.usable(src));
  Bytes linear = drain(lin.r);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  zel::audio_reader_set_io_timeout_for_test(500);
  int wfd = -1;
  std::thread writer([&] {
    wfd = open(fifo.c_str(), O_WRONLY);
    size_t half = file.size() / 2;
    for (size_t at = 0; at < half;) {
      ssize_t n = write(wfd, file.data() + at, half - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  });
  {
    Reader rd;
    bool ok = rd.usable(fifo);
    writer.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(rd.r->GetDataSize(rd.r), static_cast<int64_t>(linear.size()));
    Bytes buf(8192);
    ASSERT_EQ(rd.r->ReadData(rd.r, buf.data(), 8192), 8192);
    // Elsewhere fails and changes nothing; where it is already is no move.
    EXPECT_EQ(rd.r->SetDataPosition(rd.r, 44100 * 4), 0u);
    EXPECT_EQ(rd.r->SetProgress(rd.r, 0), 0u);
    EXPECT_EQ(rd.r->GetDataPosition(rd.r), 8192);
    EXPECT_EQ(rd.r->SetDataPosition(rd.r, 8192), 1u);
    Bytes rest = drain(rd.r);
    EXPECT_EQ(Bytes(rest.begin(), rest.begin() + 4096),
              Bytes(linear.begin() + 8192, linear.begin() + 8192 + 4096));
    zel::ReaderEndState s = zel::audio_reader_end_state(rd.r);
    EXPECT_EQ(s.end, ReaderEnd::kError);
    EXPECT_EQ(s.position_frames, static_cast<int64_t>((8192 + rest.size()) / 4));
    EXPECT_EQ(s.announced_frames, static_cast<int64_t>(linear.size() / 4));
  }
  zel::audio_reader_set_io_timeout_for_test(0);
  close(wfd);
}

// Damage in the middle of a file is skipped and logged once, with the file
// and where it was; reading goes on to a clean end.
TEST_F(SeekFixture, DamageMidFileIsLoggedOnceAndSkipped) {
  std::string path = dir.file("damaged.flac");
  ASSERT_TRUE(ffmpeg_make(chirps(44100, 6, 2), {"-c:a", "flac"}, path));
  Bytes b = read_file(path);
  // Two spoiled stretches, well apart.
  for (size_t at : {b.size() / 2, b.size() * 3 / 4})
    for (size_t i = 0; i < 64; ++i)
      b[at + i] ^= 0x5A;
  write_file(path, b);

  zel::test::LogCapture log;
  Reader rd;
  ASSERT_TRUE(rd.usable(path));
  Bytes got = drain(rd.r);
  EXPECT_GT(got.size(), 176400u * 5);
  EXPECT_EQ(zel::audio_reader_end_state(rd.r).end, ReaderEnd::kClean);
  int warnings = 0;
  std::string line;
  for (auto &[level, text] : log.entries())
    if (level == zel::LogLevel::warning && text.find("damaged") != std::string::npos) {
      ++warnings;
      line = text;
    }
  EXPECT_EQ(warnings, 1) << log.text();
  EXPECT_NE(line.find(path), std::string::npos) << line;
  // Half of the file is near 0:03, in M:SS.mmm.
  EXPECT_NE(line.find(" 0:0"), std::string::npos) << line;

  // A URL is named without its password.
  Reader url;
  EXPECT_EQ(url.r->Initialize(url.r, "http://user:secret@127.0.0.1:1/a.flac"), 0u);
  ASSERT_NE(url.r->source_name, nullptr);
  EXPECT_STREQ(url.r->source_name, "http://user@127.0.0.1:1/a.flac");
}

} // namespace
