// The application's PCM stream: conversion that does not depend on how the
// input is cut, the ring's order through random block sizes and underruns,
// drain, flush, the rewind a pause needs, and the reader the engine plays.
#include "audio/pcm_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "audio/audio_reader.h"
#include "zelcast/zelcast.h"

namespace zel {
namespace {

using Bytes = std::vector<uint8_t>;

// `frames` frames of `format` with `channels`: noise-like, and never a
// frame of zeros after conversion (a DC offset on every channel).
Bytes source(PcmFormat format, uint32_t channels, size_t frames, uint32_t seed = 3) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.3f, 0.3f);
  const size_t n = frames * channels;
  Bytes b(n * (format == PcmFormat::kS16 ? 2 : 4));
  for (size_t i = 0; i < n; ++i) {
    const float v = 0.4f + d(rng);
    if (format == PcmFormat::kF32) {
      std::memcpy(&b[i * 4], &v, 4);
    } else if (format == PcmFormat::kS32) {
      const auto s = static_cast<int32_t>(v * 2147483647.0f);
      std::memcpy(&b[i * 4], &s, 4);
    } else {
      const auto s = static_cast<int16_t>(v * 32767.0f);
      std::memcpy(&b[i * 2], &s, 2);
    }
  }
  return b;
}

// The whole input converted in one call and drained.
Bytes convert_whole(PcmFormat format, uint32_t rate, uint32_t channels, const Bytes &in) {
  PcmConverter c;
  EXPECT_TRUE(c.init(format, rate, channels));
  const int64_t frames = static_cast<int64_t>(in.size() / c.frame_bytes());
  Bytes out(static_cast<size_t>((c.max_output(frames) + c.max_output(0) + 64) * 4));
  int64_t made = c.convert(in.data(), frames, out.data());
  made += c.drain(out.data() + made * 4);
  out.resize(static_cast<size_t>(made * 4));
  return out;
}

// The frames of `pcm` that are not silent.
Bytes nonzero_frames(const Bytes &pcm) {
  Bytes out;
  for (size_t i = 0; i + 4 <= pcm.size(); i += 4)
    if (pcm[i] | pcm[i + 1] | pcm[i + 2] | pcm[i + 3]) out.insert(out.end(), &pcm[i], &pcm[i] + 4);
  return out;
}

struct Format {
  PcmFormat format;
  uint32_t rate, channels;
};

const Format kFormats[] = {
    {PcmFormat::kF32, 48000, 1}, {PcmFormat::kS16, 44100, 2}, {PcmFormat::kS16, 22050, 2},
    {PcmFormat::kS32, 96000, 6}, {PcmFormat::kF32, 8000, 2},  {PcmFormat::kS16, 192000, 8},
};

TEST(PcmConverter, OutputDoesNotDependOnHowTheInputIsCut) {
#if defined(__aarch64__)
  // FFmpeg's resampler rounds a sample one step apart on 64-bit ARM
  // depending on where its input buffers are cut, so a conversion in pieces
  // is not byte-identical to one in a whole there.
  GTEST_SKIP() << "conversions in pieces round apart on 64-bit ARM";
#endif
  for (const Format &f : kFormats) {
    SCOPED_TRACE(testing::Message() << "rate " << f.rate << " channels " << f.channels);
    const Bytes in = source(f.format, f.channels, 30000);
    const Bytes whole = convert_whole(f.format, f.rate, f.channels, in);
    PcmConverter c;
    ASSERT_TRUE(c.init(f.format, f.rate, f.channels));
    std::mt19937 rng(f.rate);
    Bytes cut;
    const int64_t frames = static_cast<int64_t>(in.size() / c.frame_bytes());
    for (int64_t at = 0; at < frames;) {
      const int64_t n = std::min<int64_t>(frames - at, std::uniform_int_distribution<int64_t>(1, 3000)(rng));
      Bytes out(static_cast<size_t>(c.max_output(n) * 4));
      const int64_t made = c.convert(in.data() + at * c.frame_bytes(), n, out.data());
      ASSERT_GE(made, 0);
      cut.insert(cut.end(), out.begin(), out.begin() + made * 4);
      at += n;
    }
    Bytes tail(static_cast<size_t>((c.max_output(0) + 64) * 4));
    const int64_t t = c.drain(tail.data());
    cut.insert(cut.end(), tail.begin(), tail.begin() + t * 4);
    EXPECT_EQ(cut, whole);
    // The length follows the rate: within a resampler's filter of it.
    EXPECT_NEAR(static_cast<double>(whole.size() / 4), 30000.0 * 44100 / f.rate, 64);
  }
}

TEST(PcmConverter, StereoAt44100IsCopiedAndBadFormatsAreRefused) {
  const Bytes in = source(PcmFormat::kS16, 2, 1000);
  EXPECT_EQ(convert_whole(PcmFormat::kS16, 44100, 2, in), in);
  PcmConverter c;
  EXPECT_FALSE(c.init(PcmFormat::kS16, 7999, 2));
  EXPECT_FALSE(c.init(PcmFormat::kS16, 192001, 2));
  EXPECT_FALSE(c.init(PcmFormat::kF32, 48000, 0));
  EXPECT_FALSE(c.init(PcmFormat::kF32, 48000, 9));
  EXPECT_FALSE(c.init(static_cast<PcmFormat>(7), 48000, 2));
}

TEST(PcmConverter, InputForFitsTheRoomGiven) {
  PcmConverter c;
  ASSERT_TRUE(c.init(PcmFormat::kF32, 8000, 1));
  // The resampler's bound counts what it may hold back, so a small room
  // takes nothing; from a few hundred frames on it always takes some.
  for (int64_t room : {1, 5, 100, 300, 4096, 20000}) {
    const int64_t n = c.input_for(room);
    if (n > 0) {
      EXPECT_LE(c.max_output(n), room) << room;
    }
    if (room >= 300) {
      EXPECT_GT(n, 0) << room;
    }
  }
}

struct StreamRef {
  PcmStream *s;
  explicit StreamRef(PcmStream *p) : s(p) {}
  ~StreamRef() {
    if (s) s->release();
  }
  PcmStream *operator->() const { return s; }
};

Bytes read_frames(PcmStream *s, int64_t frames, PcmReadNote *note = nullptr) {
  Bytes out(static_cast<size_t>(frames * 4));
  const int64_t got = s->read(out.data(), frames, note);
  out.resize(static_cast<size_t>(got * 4));
  return out;
}

bool all_zero(const Bytes &b) {
  for (uint8_t v : b)
    if (v) return false;
  return true;
}

// A writer in random block sizes (1 to 10,000 frames) against a reader in
// the engine's slices, which now and then outruns the writer: the audio read,
// less its silences, is the written source in order, and the silence read
// after the first audio is what the underruns counted.
TEST(PcmStream, RandomBlocksAndUnderrunsKeepEveryFrameInOrder) {
#if defined(__aarch64__)
  // FFmpeg's resampler rounds a sample one step apart on 64-bit ARM
  // depending on where its input buffers are cut, so a conversion in pieces
  // is not byte-identical to one in a whole there.
  GTEST_SKIP() << "conversions in pieces round apart on 64-bit ARM";
#endif
  for (const Format &f : {kFormats[0], kFormats[1]}) {
    StreamRef s(PcmStream::create(f.format, f.rate, f.channels, 100));
    ASSERT_TRUE(s.s);
    const Bytes in = source(f.format, f.channels, 200000, f.rate);
    const Bytes want = nonzero_frames(convert_whole(f.format, f.rate, f.channels, in));
    std::thread writer([&] {
      std::mt19937 rng(11);
      const size_t fb = s->frame_bytes();
      for (size_t at = 0; at < in.size() / fb;) {
        const auto n = std::min<int64_t>(static_cast<int64_t>(in.size() / fb - at),
                                         std::uniform_int_distribution<int64_t>(1, 10000)(rng));
        int64_t taken = 0;
        ASSERT_EQ(s->write(in.data() + at * fb, n, 5000, &taken), 0);
        ASSERT_EQ(taken, n);
        at += static_cast<size_t>(n);
        if (rng() % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(15));
      }
      ASSERT_EQ(s->drain(), 0);
    });
    Bytes audio;
    int64_t silence_after_start = 0;
    uint32_t starts = 0, ends = 0;
    int64_t ended_silence = 0;
    for (;;) {
      PcmReadNote note;
      const Bytes got = read_frames(s.s, 1408, &note);
      starts += note.underrun_started;
      ends += note.underrun_ended;
      ended_silence += note.underrun_ended ? note.silence_frames : 0;
      for (size_t i = 0; i + 4 <= got.size(); i += 4) {
        const bool zero = !(got[i] | got[i + 1] | got[i + 2] | got[i + 3]);
        if (zero && !audio.empty()) ++silence_after_start;
        if (!zero) audio.insert(audio.end(), got.begin() + i, got.begin() + i + 4);
      }
      if (got.size() < 1408 * 4) break;
      std::this_thread::sleep_for(std::chrono::microseconds(1500));
    }
    writer.join();
    ASSERT_EQ(audio.size(), want.size());
    EXPECT_TRUE(audio == want);
    const PcmStreamCounts c = s->counts();
    EXPECT_GT(c.underruns, 0u) << "the reader should have outrun the writer";
    EXPECT_EQ(c.underruns, starts);
    EXPECT_EQ(starts, ends);
    EXPECT_EQ(c.underrun_frames, silence_after_start);
    EXPECT_EQ(ended_silence, silence_after_start);
  }
}

TEST(PcmStream, AnUnderrunIsSilenceAndTheAudioGoesOnWhereItStopped) {
  StreamRef s(PcmStream::create(PcmFormat::kS16, 44100, 2, 0));
  const Bytes in = source(PcmFormat::kS16, 2, 3000);
  // Silence before anything was written is no underrun.
  PcmReadNote before;
  EXPECT_TRUE(all_zero(read_frames(s.s, 500, &before)));
  EXPECT_FALSE(before.underrun_started);
  int64_t taken = 0;
  ASSERT_EQ(s->write(in.data(), 1000, 0, &taken), 0);
  PcmReadNote first;
  const Bytes a = read_frames(s.s, 1500, &first);
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 4000, in.begin()));
  EXPECT_TRUE(all_zero(Bytes(a.begin() + 4000, a.end())));
  EXPECT_TRUE(first.underrun_started);
  EXPECT_EQ(first.at_frame, 1500);
  EXPECT_EQ(first.underruns, 1u);
  ASSERT_EQ(s->write(in.data() + 4000, 2000, 0, &taken), 0);
  PcmReadNote second;
  const Bytes b = read_frames(s.s, 2000, &second);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), in.begin() + 4000));
  EXPECT_TRUE(second.underrun_ended);
  EXPECT_EQ(second.silence_frames, 500);
  EXPECT_EQ(s->counts().underrun_frames, 500);
  EXPECT_EQ(s->position(), 500 + 1500 + 2000);
}

// Writes of under a millisecond gather before they are converted; an engine
// that runs dry takes them at once, so none waits for the next write.
TEST(PcmStream, SmallWritesGatherAndADryReadTakesThem) {
#if defined(__aarch64__)
  // FFmpeg's resampler rounds a sample one step apart on 64-bit ARM
  // depending on where its input buffers are cut, so a conversion in pieces
  // is not byte-identical to one in a whole there.
  GTEST_SKIP() << "conversions in pieces round apart on 64-bit ARM";
#endif
  StreamRef s(PcmStream::create(PcmFormat::kF32, 48000, 1, 0));
  const Bytes in = source(PcmFormat::kF32, 1, 4800);
  int64_t taken = 0;
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(s->write(in.data() + i * 4, 1, 0, &taken), 0);
  EXPECT_EQ(s->counts().buffered, 0) << "gathered, not converted yet";
  PcmReadNote note;
  const Bytes got = read_frames(s.s, 100, &note);
  EXPECT_GT(nonzero_frames(got).size() / 4, 20u) << "the gathered audio, as far as the resampler lets it out";
  // The rest in ones, then all of it converted as one call would.
  for (int i = 40; i < 4800; ++i)
    ASSERT_EQ(s->write(in.data() + i * 4, 1, 0, &taken), 0);
  ASSERT_EQ(s->drain(), 0);
  Bytes all = got;
  for (Bytes b; !(b = read_frames(s.s, 1000)).empty();)
    all.insert(all.end(), b.begin(), b.end());
  EXPECT_EQ(nonzero_frames(all), nonzero_frames(convert_whole(PcmFormat::kF32, 48000, 1, in)));
}

TEST(PcmStream, DrainEndsTheReadAndRefusesWritesUntilAFlush) {
#if defined(__aarch64__)
  // FFmpeg's resampler rounds a sample one step apart on 64-bit ARM
  // depending on where its input buffers are cut, so a conversion in pieces
  // is not byte-identical to one in a whole there.
  GTEST_SKIP() << "conversions in pieces round apart on 64-bit ARM";
#endif
  StreamRef s(PcmStream::create(PcmFormat::kF32, 48000, 1, 0));
  const Bytes in = source(PcmFormat::kF32, 1, 4800);
  const Bytes want = convert_whole(PcmFormat::kF32, 48000, 1, in);
  int64_t taken = 0;
  ASSERT_EQ(s->write(in.data(), 4800, 0, &taken), 0);
  ASSERT_EQ(s->drain(), 0);
  EXPECT_EQ(s->drain(), 1);
  EXPECT_EQ(s->write(in.data(), 10, 0, &taken), 1);
  EXPECT_EQ(taken, 0);
  // Everything written, the resampler's tail included, then the end.
  Bytes all = read_frames(s.s, 100000);
  EXPECT_EQ(all, want);
  EXPECT_TRUE(read_frames(s.s, 352).empty());
  EXPECT_EQ(s->counts().underruns, 0u);
  s->flush();
  EXPECT_EQ(s->write(in.data(), 10, 0, &taken), 0);
  EXPECT_EQ(taken, 10);
}

TEST(PcmStream, FlushDropsWhatWasNotReadAndItsSilenceIsNoUnderrun) {
  StreamRef s(PcmStream::create(PcmFormat::kS16, 44100, 2, 0));
  const Bytes in = source(PcmFormat::kS16, 2, 4000);
  int64_t taken = 0;
  ASSERT_EQ(s->write(in.data(), 3000, 0, &taken), 0);
  read_frames(s.s, 1000);
  s->flush();
  EXPECT_EQ(s->counts().buffered, 0);
  PcmReadNote note;
  EXPECT_TRUE(all_zero(read_frames(s.s, 700, &note)));
  EXPECT_FALSE(note.underrun_started);
  ASSERT_EQ(s->write(in.data() + 12000, 1000, 0, &taken), 0);
  const Bytes b = read_frames(s.s, 1000);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), in.begin() + 12000));
}

TEST(PcmStream, RewindReplaysWhatWasReadWithinTheHistory) {
  StreamRef s(PcmStream::create(PcmFormat::kS16, 44100, 2, 0));
  const Bytes in = source(PcmFormat::kS16, 2, 20000);
  int64_t taken = 0;
  ASSERT_EQ(s->write(in.data(), 20000, 0, &taken), 0);
  const Bytes first = read_frames(s.s, 15000);
  ASSERT_TRUE(s->rewind(5000));
  const Bytes again = read_frames(s.s, 10000);
  EXPECT_TRUE(std::equal(again.begin(), again.end(), first.begin() + 20000));
  // After a rewind, paused and flushed: what was not heard is gone.
  ASSERT_TRUE(s->rewind(12000));
  s->flush();
  EXPECT_EQ(s->counts().buffered, 0);
  EXPECT_TRUE(s->rewind(100));
  EXPECT_FALSE(s->rewind(-1));
  EXPECT_FALSE(s->rewind(12001)) << "nothing written there";
  // Far behind the history: refused.
  ASSERT_TRUE(s->rewind(12000));
  read_frames(s.s, PcmStream::kHistoryFrames + 50000);
  EXPECT_FALSE(s->rewind(12000));
}

TEST(PcmStream, AFullBufferTakesWhatFitsAndABlockedWriteWaitsForRoom) {
  StreamRef s(PcmStream::create(PcmFormat::kS16, 44100, 2, 100)); // 4410 frames
  const Bytes in = source(PcmFormat::kS16, 2, 10000);
  int64_t taken = 0;
  ASSERT_EQ(s->write(in.data(), 10000, 0, &taken), 0);
  EXPECT_EQ(taken, 4410);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(s->write(in.data(), 100, 150, &taken), 0);
  EXPECT_EQ(taken, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    read_frames(s.s, 2000);
  });
  ASSERT_EQ(s->write(in.data() + 4410 * 4, 2000, 5000, &taken), 0);
  EXPECT_EQ(taken, 2000);
  reader.join();
  // A flush frees a writer that waits for room.
  std::thread flusher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s->flush();
  });
  ASSERT_EQ(s->write(in.data(), 100, 5000, &taken), 0);
  EXPECT_EQ(taken, 100);
  flusher.join();
  EXPECT_EQ(s->write(nullptr, 5, 0, &taken), 2);
  // So does a drain (the writer is refused then).
  ASSERT_EQ(s->write(in.data(), 10000, 0, &taken), 0);
  std::thread drainer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(s->drain(), 0);
  });
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(s->write(in.data(), 100, 5000, &taken), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(2));
  drainer.join();
}

struct Raised {
  std::vector<uint32_t> codes;
  std::vector<std::string> t1, t2;
};

void record(void *engine, uint32_t code, const char *a, const char *b) {
  auto *r = static_cast<Raised *>(engine);
  r->codes.push_back(code);
  r->t1.emplace_back(a);
  r->t2.emplace_back(b);
}

TEST(PcmStreamReader, ReadsTheStreamRaisesItsUnderrunsAndHoldsItForOneEngine) {
  StreamRef s(PcmStream::create(PcmFormat::kS16, 44100, 2, 0));
  Raised raised;
  AudioReader_ *r = pcm_stream_reader_new(s.s, &raised, record);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(pcm_stream_of(r), s.s);
  EXPECT_EQ(pcm_stream_reader_new(s.s, &raised, record), nullptr) << "one engine at a time";
  EXPECT_EQ(r->GetDataSize(r), 0);
  EXPECT_EQ(r->GetDuration(r), 0);
  EXPECT_FALSE(audio_reader_can_seek(r));
  const Bytes in = source(PcmFormat::kS16, 2, 1000);
  int64_t taken = 0;
  ASSERT_EQ(s->write(in.data(), 1000, 0, &taken), 0);
  Bytes buf(5632);
  EXPECT_EQ(r->ReadData(r, buf.data(), 5632), 5632); // 1000 frames and 408 of silence
  EXPECT_EQ(r->GetDataPosition(r), 5632);
  ASSERT_EQ(s->write(in.data(), 10, 0, &taken), 0);
  EXPECT_EQ(r->ReadData(r, buf.data(), 40), 40);
  ASSERT_EQ(raised.codes.size(), 2u);
  EXPECT_EQ(raised.codes[0], uint32_t{ZELCAST_EVENT_STREAM_UNDERRUN});
  EXPECT_EQ(raised.t1[0], "1");
  EXPECT_EQ(raised.t2[0], "22"); // 1000 frames in: 22 ms
  EXPECT_EQ(raised.codes[1], uint32_t{ZELCAST_EVENT_STREAM_UNDERRUN_END});
  EXPECT_EQ(raised.t1[1], "408");
  EXPECT_EQ(r->SetDataPosition(r, 400), 1u);
  EXPECT_EQ(r->GetDataPosition(r), 400);
  audio_reader_delete(r);
  // Let go: another engine may read it now.
  AudioReader_ *again = pcm_stream_reader_new(s.s, nullptr, nullptr);
  EXPECT_NE(again, nullptr);
  audio_reader_delete(again);
}

} // namespace
} // namespace zel
