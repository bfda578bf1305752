// WAV reader: which files the chunk scan accepts, where reading starts and
// stops, seeking, and the answers before and after validation.
#include "audio/reader_prototypes.h"

#include <gtest/gtest.h>

#include "tests/audio/audio_fixtures.h"

namespace {

using namespace zel::test::audio;

// A constructed reader on a path, destroyed with the test.
struct Wav {
  // The template object has the same name as the struct tag, so the type must be written with the
  // struct keyword. Copying it fills in the method pointers before the constructor runs.
  struct WaveAudioReader_ r = WaveAudioReader_;
  Wav() { WaveAudioReader_WaveAudioReader(&r, 1); }
  ~Wav() { WaveAudioReader_WaveAudioReader(&r, 2); }
  bool open(const std::string &path) { return r.Initialize(&r, path.c_str()) == 1; }
  bool validate() { return r.Validate(&r) == 1; }
};

struct WavTest : ::testing::Test {
  ScratchDir dir;
  // The default name is the same for each call, so a second put in one test replaces the first
  // file; pass another name while a reader still holds the first.
  std::string put(const Bytes &b, const std::string &name = "t.wav") {
    std::string p = dir.file(name);
    write_file(p, b);
    return p;
  }
};

TEST_F(WavTest, CanonicalFileIsAcceptedAndReadInFullSlicesUntilTheLast) {
  // 44433 frames of 4 bytes are 177732 bytes: 31 slices of 5632 and a last one of 3140. Keep a
  // length that does not divide evenly, or the remainder expected for the last slice would be 0.
  Bytes pcm = pattern_pcm(44100 + 333); // a second and a bit: the last slice is partial
  Wav w;
  ASSERT_TRUE(w.open(put(canonical_wav(pcm))));
  ASSERT_TRUE(w.validate());
  EXPECT_EQ(w.r.data_offset, 44);
  EXPECT_EQ(w.r.GetDataSize(&w.r), static_cast<int64_t>(pcm.size()));
  // Whole seconds, rounded down: 177732 bytes at 176400 a second give 1.
  EXPECT_EQ(w.r.GetDuration(&w.r), 1);

  Bytes got;
  Bytes buf(5632);
  std::vector<int64_t> sizes;
  for (int64_t n; (n = w.r.ReadData(&w.r, buf.data(), 5632)) > 0;) {
    sizes.push_back(n);
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  ASSERT_FALSE(sizes.empty());
  for (size_t i = 0; i + 1 < sizes.size(); ++i)
    EXPECT_EQ(sizes[i], 5632) << "slice " << i;
  EXPECT_EQ(sizes.back(), static_cast<int64_t>(pcm.size() % 5632));
  EXPECT_EQ(got, pcm);
  EXPECT_EQ(w.r.GetDataPosition(&w.r), static_cast<int64_t>(pcm.size()));
  EXPECT_EQ(w.r.ReadData(&w.r, buf.data(), 5632), 0);
}

// Each row: a file and whether the scan accepts it (and where the samples start).
struct LayoutCase {
  const char *name;
  Bytes file;
  bool accepted;
  int64_t data_offset;
};

std::vector<LayoutCase> layout_cases() {
  Bytes pcm = pattern_pcm(64);
  // Rows built with it depart from 16-bit stereo PCM at 44100 Hz. Mono and 24 bit also carry the
  // block align that fits them (2 and 6), so those headers do not contradict themselves.
  auto with_fmt = [&](uint16_t tag, uint16_t ch, uint32_t rate, uint16_t bits, uint16_t align) {
    return WavBuilder().riff(0).fmt(tag, ch, rate, bits, align).chunk("data", pcm).seal().bytes();
  };
  Bytes truncated = canonical_wav(pcm);
  truncated.resize(44 + 100); // data chunk declares 256 bytes
  Bytes riff_too_big = canonical_wav(pcm);
  // This is the low byte of a little-endian size: 292 (0x124) for this 300-byte file becomes 511
  // (0x1FF).
  riff_too_big[4] = 0xFF; // RIFF size beyond the file
  auto prefix = [&](size_t n) {
    Bytes b = canonical_wav(pcm);
    b.resize(n);
    return b;
  };
  // The LIST body would start at 44, and 44 + 0xFFFFFFFF wraps to 43 in 32 bits, back inside the
  // file, so a scan adding in 32 bits would miss the overrun.
  Bytes huge_chunk =
      WavBuilder().riff(0).fmt().chunk("LIST", {}, 0xFFFFFFFF).chunk("data", pcm).seal().bytes();
  // Accepted offsets add up the bytes before the first sample: RIFF header 12, fmt chunk 24, data
  // header 8, together 44. A LIST chunk of 8 + 10 bytes moves it to 62, a junk chunk of 8 + 3 to
  // 55; without the RIFF header it is 32.
  return {
      {"canonical", canonical_wav(pcm), true, 44},
      {"48 kHz", with_fmt(1, 2, 48000, 16, 4), false, 0},
      {"mono", with_fmt(1, 1, 44100, 16, 2), false, 0},
      {"24 bit", with_fmt(1, 2, 44100, 24, 6), false, 0},
      {"extensible tag", with_fmt(0xFFFE, 2, 44100, 16, 4), false, 0},
      {"float tag", with_fmt(3, 2, 44100, 16, 4), false, 0},
      {"block align 2", with_fmt(1, 2, 44100, 16, 2), false, 0},
      {"data before fmt", WavBuilder().riff(0).chunk("data", pcm).fmt().seal().bytes(), false, 0},
      {"no fmt at all", WavBuilder().riff(0).chunk("data", pcm).seal().bytes(), false, 0},
      {"unknown chunk skipped",
       WavBuilder().riff(0).fmt().chunk("LIST", Bytes(10, 'x')).chunk("data", pcm).seal().bytes(), true, 62},
      // The next header follows an odd body at the very next byte ...
      {"odd chunk, no pad",
       WavBuilder().riff(0).fmt().chunk("junk", Bytes(3, 'x')).chunk("data", pcm).seal().bytes(), true, 55},
      // ... so a pad byte after it is taken as the start of the next header.
      {"odd chunk with pad",
       WavBuilder().riff(0).fmt().chunk("junk", Bytes(4, 'x'), 3).chunk("data", pcm).seal().bytes(), false,
       0},
      {"no RIFF header", WavBuilder().fmt().chunk("data", pcm).bytes(), true, 32},
      {"RIFF of another form", WavBuilder().riff(0, "AVI ").fmt().chunk("data", pcm).seal().bytes(), false,
       0},
      {"data beyond the file", truncated, false, 0},
      {"RIFF beyond the file", riff_too_big, false, 0},
      {"chunk size overflowing", huge_chunk, false, 0},
      {"empty file", {}, false, 0},
      {"cut in the RIFF header", prefix(10), false, 0},
      {"cut in the fmt chunk", prefix(30), false, 0},
      {"cut after the data header", prefix(44), false, 0},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n', 'x', 'y'}, false, 0},
  };
}

TEST_F(WavTest, ChunkScanAcceptsOnlySendableLayouts) {
  for (const auto &c : layout_cases()) {
    SCOPED_TRACE(c.name);
    Wav w;
    // Opening succeeds for each row, even the empty file: the layout is judged only in Validate.
    ASSERT_TRUE(w.open(put(c.file)));
    EXPECT_EQ(w.validate(), c.accepted);
    // Set after a rejection too: it says that the scan has run, not what it found.
    EXPECT_EQ(w.r.validated, 1);
    if (c.accepted) {
      EXPECT_EQ(w.r.data_offset, c.data_offset);
      // Reading starts at the first sample.
      uint8_t first[4];
      ASSERT_EQ(w.r.ReadData(&w.r, first, 4), 4);
      EXPECT_EQ(0, std::memcmp(first, c.file.data() + c.data_offset, 4));
    } else {
      uint8_t buf[16];
      EXPECT_EQ(w.r.ReadData(&w.r, buf, sizeof buf), 0);
      EXPECT_EQ(w.r.GetDataSize(&w.r), 0);
      EXPECT_EQ(w.r.SetProgress(&w.r, 0), 0u);
    }
  }
}

TEST_F(WavTest, ReadingEndsWithTheDataChunk) {
  Bytes pcm = pattern_pcm(1000);
  // The 300 trailing bytes would follow the samples if reading ran to the end of the file instead
  // of the chunk.
  Bytes file = WavBuilder().riff(0).fmt().chunk("data", pcm).chunk("LIST", Bytes(300, 'T')).seal().bytes();
  Wav w;
  ASSERT_TRUE(w.open(put(file)));
  ASSERT_TRUE(w.validate());
  EXPECT_EQ(drain(&w.r), pcm);
}

TEST_F(WavTest, SeekingMovesWithinTheSamples) {
  Bytes pcm = pattern_pcm(44100 * 4); // four seconds
  Wav w;
  ASSERT_TRUE(w.open(put(canonical_wav(pcm))));
  ASSERT_TRUE(w.validate());

  ASSERT_EQ(w.r.SetProgress(&w.r, 3), 1u);
  // 3 s x 176400 bytes a second, counted from the first sample and not from the start of the file.
  EXPECT_EQ(w.r.GetDataPosition(&w.r), 529200);
  EXPECT_EQ(w.r.GetProgress(&w.r), 3);
  uint8_t buf[8];
  ASSERT_EQ(w.r.ReadData(&w.r, buf, 8), 8);
  EXPECT_EQ(0, std::memcmp(buf, pcm.data() + 529200, 8));

  // A position inside a frame starts at that frame.
  ASSERT_EQ(w.r.SetDataPosition(&w.r, 1003), ZEL_READER_OK);
  EXPECT_EQ(w.r.GetDataPosition(&w.r), 1000);
  ASSERT_EQ(w.r.ReadData(&w.r, buf, 8), 8);
  EXPECT_EQ(0, std::memcmp(buf, pcm.data() + 1000, 8));

  // Past the end there is nothing to read; before the start is refused.
  ASSERT_EQ(w.r.SetProgress(&w.r, 10), 1u);
  EXPECT_EQ(w.r.ReadData(&w.r, buf, 8), 0);
  EXPECT_EQ(w.r.SetDataPosition(&w.r, -4), ZEL_READER_FAILED);
  // The seconds fit in 64 bits, but their product with 176400 bytes a second does not, so the seek
  // must be refused and not wrap.
  EXPECT_EQ(w.r.SetProgress(&w.r, INT64_MAX / 1000), 0u);
  // Still the 10 s asked for above (10 x 176400), not cut to the 705600 bytes there are; neither
  // the empty read nor the refused seeks moved it.
  EXPECT_EQ(w.r.GetDataPosition(&w.r), 1764000);
}

TEST_F(WavTest, LengthIsCutToWholeFrames) {
  Wav w;
  ASSERT_TRUE(w.open(put(canonical_wav(pattern_pcm(10000)))));
  ASSERT_TRUE(w.validate());
  Bytes buf(5630);
  // 5630 bytes hold 1407 frames and 2 bytes over, so 1407 x 4 = 5628 come back.
  EXPECT_EQ(w.r.ReadData(&w.r, buf.data(), 5630), 5628);
  // Room for less than one frame gives 0 although samples remain, so 0 does not by itself mean the
  // end.
  EXPECT_EQ(w.r.ReadData(&w.r, buf.data(), 3), 0);
  EXPECT_EQ(w.r.GetDataPosition(&w.r), 5628);
}

TEST_F(WavTest, ValidateScansOnce) {
  Bytes pcm = pattern_pcm(100);
  Wav w;
  ASSERT_TRUE(w.open(put(canonical_wav(pcm))));
  ASSERT_TRUE(w.validate());
  uint8_t a[4], b[4];
  ASSERT_EQ(w.r.ReadData(&w.r, a, 4), 4);
  // A second scan would put the file back at the first sample.
  ASSERT_TRUE(w.validate());
  ASSERT_EQ(w.r.ReadData(&w.r, b, 4), 4);
  EXPECT_EQ(0, std::memcmp(a, pcm.data(), 4));
  EXPECT_EQ(0, std::memcmp(b, pcm.data() + 4, 4));

  Wav bad;
  ASSERT_TRUE(bad.open(put(WavBuilder().riff(0).fmt(1, 1).chunk("data", pcm).seal().bytes(), "mono.wav")));
  EXPECT_FALSE(bad.validate());
  EXPECT_FALSE(bad.validate());
}

TEST_F(WavTest, UnopenedOrUnvalidatedReaderAnswersZero) {
  Wav none;
  EXPECT_FALSE(none.validate()); // no file
  EXPECT_FALSE(none.open(dir.file("missing.wav")));
  EXPECT_FALSE(none.validate());

  Wav dir_reader; // a directory opens but holds no chunks
  // Where the platform refuses to open a directory, the check is skipped.
  if (dir_reader.open(dir.path())) {
    EXPECT_FALSE(dir_reader.validate());
  }

  // Open but not yet validated: the file holds two seconds, so the zeros come from the missing
  // scan and not from the file. These early calls must also leave the reader fit for the validate
  // that follows.
  Wav early;
  ASSERT_TRUE(early.open(put(canonical_wav(pattern_pcm(44100 * 2)))));
  uint8_t buf[64];
  EXPECT_EQ(early.r.ReadData(&early.r, buf, 64), 0);
  EXPECT_EQ(early.r.GetDataSize(&early.r), 0);
  EXPECT_EQ(early.r.GetDuration(&early.r), 0);
  EXPECT_EQ(early.r.SetProgress(&early.r, 1), 0u);
  EXPECT_EQ(early.r.GetDataPosition(&early.r), 0);
  ASSERT_TRUE(early.validate());
  EXPECT_EQ(early.r.GetDuration(&early.r), 2);
}

TEST(WavObject, ConstructionModes) {
  struct WaveAudioReader_ r = WaveAudioReader_;
  EXPECT_EQ(r.file, nullptr);
  EXPECT_EQ(r.ReadData, &WaveAudioReader_ReadData);
  EXPECT_EQ(WaveAudioReader_WaveAudioReader(&r, 1), &r);
  // An unknown mode answers null, and the object can still be destroyed afterwards.
  EXPECT_EQ(WaveAudioReader_WaveAudioReader(&r, 3), nullptr);
  EXPECT_EQ(WaveAudioReader_WaveAudioReader(&r, 2), &r);
  EXPECT_EQ(WaveAudioReader_WaveAudioReader(&r, 2), &r); // nothing left to close
  EXPECT_EQ(WaveAudioReader_WaveAudioReader(nullptr, 1), nullptr);
}

} // namespace
