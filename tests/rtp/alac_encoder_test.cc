// The ALAC encoder against FFmpeg's ALAC decoder: every frame must decode to
// exactly the samples that went in, silence must still make a 16-byte frame,
// noise must fall back to the escape code and music must compress. Every form
// of the predictor loop (scalar, SSE4.1, AVX2, NEON) must give the scalar
// form's bytes.
#include "rtp/alac_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rtp/alac_predict.h"
#include "runtime/memory.h"
#include "tests/support/alac_decode.h"

namespace {

using zel::AlacEncoder;
using zel::AudioFormatDescription;
using zel::alac::Path;

AudioFormatDescription input_description(uint32_t channels) {
  return {44100.0, zel::kFormatLinearPcm, 12, 2 * channels, 1, 2 * channels, channels, 16, 0};
}

AudioFormatDescription output_description(uint32_t channels, uint32_t frames) {
  return {44100.0, zel::kFormatAppleLossless, 1, 0, frames, 0, channels, 0, 0};
}

// Bytes of an escape-coded frame: element header, the samples verbatim, end tag.
uint32_t escape_bytes(uint32_t frames, uint32_t channels, bool partial) {
  return (23 + (partial ? 32 : 0) + frames * channels * 16 + 3 + 7) / 8;
}

class Encoder {
public:
  Encoder(uint32_t frame_size, uint32_t channels, bool fast = false, Path path = Path::kAuto)
      : channels_(channels) {
    enc_.SetFrameSize(frame_size);
    enc_.SetFastMode(fast);
    enc_.SetPredictorPath(path);
    init_ = enc_.InitializeEncoder(output_description(channels, frame_size));
  }
  int32_t init_result() const { return init_; }
  AlacEncoder &get() { return enc_; }

  // Encodes `frames` frames of interleaved samples; empty on failure.
  std::vector<uint8_t> encode(const int16_t *pcm, uint32_t frames) {
    std::vector<uint8_t> in(frames * channels_ * 2);
    std::memcpy(in.data(), pcm, in.size()); // the tests run on little-endian hosts
    std::vector<uint8_t> out(enc_.MaxOutputBytes());
    int32_t bytes = static_cast<int32_t>(in.size());
    const auto desc_in = input_description(channels_);
    const auto desc_out = output_description(channels_, enc_.frame_size());
    if (enc_.Encode(desc_in, desc_out, in.data(), out.data(), &bytes) != 0) return {};
    out.resize(static_cast<size_t>(bytes));
    return out;
  }

private:
  uint32_t channels_;
  AlacEncoder enc_;
  int32_t init_ = -1;
};

struct RoundTrip {
  size_t frames_out = 0;
  size_t compressed_bytes = 0;
  size_t escape_bytes = 0;
};

// Encodes the whole signal frame by frame (the last frame may be partial),
// decodes every frame with FFmpeg and expects the exact input back.
RoundTrip round_trip(const std::vector<int16_t> &pcm, uint32_t frame_size, uint32_t channels,
                     bool fast = false, Path path = Path::kAuto) {
  RoundTrip result;
  Encoder enc(frame_size, channels, fast, path);
  zel::test::AlacDecoder dec(frame_size, static_cast<int>(channels));
  EXPECT_EQ(enc.init_result(), 0);
  EXPECT_TRUE(dec.ok());
  const size_t total = pcm.size() / channels;
  std::vector<int16_t> decoded;
  for (size_t pos = 0; pos < total; pos += frame_size) {
    const uint32_t frames = static_cast<uint32_t>(std::min<size_t>(frame_size, total - pos));
    const std::vector<uint8_t> frame = enc.encode(pcm.data() + pos * channels, frames);
    EXPECT_GE(frame.size(), zel::kAlacMinFrameBytes);
    EXPECT_LE(frame.size(), escape_bytes(frames, channels, frames != frame_size)) << "at frame " << pos;
    EXPECT_TRUE(dec.decode(frame.data(), frame.size(), decoded)) << "at frame " << pos;
    EXPECT_EQ(decoded.size(), static_cast<size_t>(frames) * channels) << "at frame " << pos;
    if (decoded.size() != static_cast<size_t>(frames) * channels) return result;
    if (!std::equal(decoded.begin(), decoded.end(), pcm.begin() + static_cast<long>(pos * channels))) {
      ADD_FAILURE() << "frame at " << pos << " does not decode to its input";
      return result;
    }
    result.frames_out += frames;
    result.compressed_bytes += frame.size();
    result.escape_bytes += escape_bytes(frames, channels, frames != frame_size);
  }
  return result;
}

int16_t clip(double v) {
  return static_cast<int16_t>(std::lrint(std::clamp(v, -32768.0, 32767.0)));
}

// Test signals, interleaved, `frames` frames of `channels` channels.
std::vector<int16_t> silence(size_t frames, uint32_t channels) {
  return std::vector<int16_t>(frames * channels);
}

std::vector<int16_t> noise(size_t frames, uint32_t channels) {
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> dist(-32768, 32767);
  std::vector<int16_t> pcm(frames * channels);
  for (auto &s : pcm)
    s = static_cast<int16_t>(dist(rng));
  return pcm;
}

// Full-scale square waves of different periods per channel, including the
// fastest one (alternating samples) in antiphase on the two channels.
std::vector<int16_t> squares(size_t frames, uint32_t channels) {
  std::vector<int16_t> pcm(frames * channels);
  const size_t periods[] = {2, 100};
  for (size_t i = 0; i < frames; ++i) {
    for (uint32_t ch = 0; ch < channels; ++ch) {
      const size_t period = periods[ch];
      const bool high = (i % period) < period / 2;
      pcm[i * channels + ch] = static_cast<int16_t>((high != (ch == 0)) ? 32767 : -32768);
    }
  }
  return pcm;
}

// A sine sweep from 20 Hz to 20 kHz, the right channel a quarter turn behind.
std::vector<int16_t> sweep(size_t frames, uint32_t channels) {
  std::vector<int16_t> pcm(frames * channels);
  const double duration = static_cast<double>(frames) / 44100.0;
  const double k = std::log(20000.0 / 20.0) / duration;
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 44100.0;
    const double phase = 2 * M_PI * 20.0 * (std::exp(k * t) - 1) / k;
    for (uint32_t ch = 0; ch < channels; ++ch)
      pcm[i * channels + ch] = clip(30000.0 * std::sin(phase - ch * M_PI / 2));
  }
  return pcm;
}

// A slice of real music; the mono version is its left channel.
std::vector<int16_t> music(size_t frames, uint32_t channels) {
  std::vector<int16_t> pcm = zel::test::load_music(30.0, static_cast<double>(frames) / 44100.0);
  if (channels == 1) {
    for (size_t i = 0; i < pcm.size() / 2; ++i)
      pcm[i] = pcm[2 * i];
    pcm.resize(pcm.size() / 2);
  }
  return pcm;
}

struct SignalCase {
  const char *name;
  std::vector<int16_t> (*make)(size_t, uint32_t);
};

const SignalCase kSignals[] = {
    {"silence", silence}, {"noise", noise}, {"squares", squares}, {"sweep", sweep}, {"music", music},
};

struct PathCase {
  const char *name;
  Path path;
};

const PathCase kPaths[] = {
    {"scalar", Path::kScalar}, {"sse41", Path::kSse41}, {"avx2", Path::kAvx2}, {"neon", Path::kNeon}};

// Encodes the whole signal frame by frame with two predictor forms and
// expects the same bytes from both, frame by frame.
void expect_same_bytes(const std::vector<int16_t> &pcm, uint32_t frame_size, uint32_t channels, bool fast,
                       Path path) {
  Encoder reference(frame_size, channels, fast, Path::kScalar);
  Encoder other(frame_size, channels, fast, path);
  const size_t total = pcm.size() / channels;
  for (size_t pos = 0; pos < total; pos += frame_size) {
    const uint32_t frames = static_cast<uint32_t>(std::min<size_t>(frame_size, total - pos));
    const std::vector<uint8_t> want = reference.encode(pcm.data() + pos * channels, frames);
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(other.encode(pcm.data() + pos * channels, frames), want) << "frame at " << pos;
  }
}

class AlacRoundTrip
    : public ::testing::TestWithParam<std::tuple<SignalCase, uint32_t, uint32_t, PathCase>> {};

TEST_P(AlacRoundTrip, DecodesBitExactWithFfmpegAndMatchesScalar) {
  const auto &[signal, frame_size, channels, path] = GetParam();
  if (!zel::alac::path_supported(path.path)) GTEST_SKIP() << path.name << " not available here";
  // Ten full frames and a partial one, so the partial-frame header is covered.
  const size_t frames = 10 * frame_size + frame_size / 3;
  const std::vector<int16_t> pcm = signal.make(frames, channels);
  if (pcm.empty()) {
    GTEST_SKIP() << "music track " << zel::test::music_track_path()
                 << " not found: install the Debian package planetblupi-music-ogg";
  }
  const RoundTrip rt = round_trip(pcm, frame_size, channels, false, path.path);
  EXPECT_EQ(rt.frames_out, frames);
  if (path.path != Path::kScalar) expect_same_bytes(pcm, frame_size, channels, false, path.path);
}

std::string round_trip_name(const ::testing::TestParamInfo<AlacRoundTrip::ParamType> &info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param)) + "_" +
         (std::get<2>(info.param) == 2 ? "stereo" : "mono") + "_" + std::get<3>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Signals, AlacRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kSignals), ::testing::Values(352u, 4096u),
                                            ::testing::Values(2u, 1u), ::testing::ValuesIn(kPaths)),
                         round_trip_name);

// Beyond the signal table: fast mode (orders up to 4), frames too short for
// any predictor, loud signals whose sums leave the predictor's range (the
// encoder falls back to lower orders), and a frame long enough for the
// adapting weights to leave 16 bits, where the scalar form wraps them.
TEST(AlacEncoder, EveryPredictorFormGivesTheScalarBytes) {
  std::vector<int16_t> loud = squares(4 * 352, 2);
  std::vector<int16_t> mixed_loud = sweep(4 * 352, 2);
  for (size_t i = 0; i < mixed_loud.size(); i += 7)
    mixed_loud[i] = static_cast<int16_t>(i % 14 == 0 ? 32767 : -32768);
  const std::vector<int16_t> long_sweep = sweep(60000, 2);
  std::vector<int16_t> steps(60000 * 2);
  for (size_t i = 0; i < steps.size(); ++i)
    steps[i] = static_cast<int16_t>((i / 2) % 3000 < 1500 ? 20000 : -20000);
  for (const PathCase &path : kPaths) {
    if (path.path == Path::kScalar || !zel::alac::path_supported(path.path)) continue;
    SCOPED_TRACE(path.name);
    expect_same_bytes(sweep(8 * 352, 2), 352, 2, true, path.path);
    expect_same_bytes(sweep(8 * 352, 1), 352, 1, true, path.path);
    expect_same_bytes(sweep(7, 2), 352, 2, false, path.path);
    expect_same_bytes(loud, 352, 2, false, path.path);
    expect_same_bytes(mixed_loud, 352, 2, false, path.path);
    expect_same_bytes(long_sweep, 60000, 2, false, path.path);
    expect_same_bytes(steps, 60000, 2, false, path.path);
  }
}

// The predictor forms on their own, beyond what the encoder's fits produce:
// weights at the ends of 16 bits (where one step wraps them), both shifts'
// extremes, every order, runs shorter than the order, sums far out of range,
// and two jobs side by side against each alone. Every form must give the
// scalar form's verdict and, when the sums stayed in range, its residuals.
TEST(AlacPredictor, EveryFormMatchesTheScalarForm) {
  std::mt19937 rng(99);
  struct Run {
    std::vector<int32_t> x;
    std::vector<int16_t> coefs;
    zel::alac::PredictJob job;
  };
  auto make_run = [&rng](uint32_t n, uint32_t order, uint32_t shift, int amplitude, int16_t edge) {
    Run run;
    run.x.resize(n + zel::alac::kPredictReadPad);
    std::uniform_int_distribution<int> step(-amplitude, amplitude);
    int32_t v = 0;
    for (uint32_t i = 0; i < n; ++i)
      run.x[i] = v = std::clamp(v + step(rng), -32768, 32767);
    std::uniform_int_distribution<int> coef(-32768, 32767);
    run.coefs.resize(order);
    for (auto &c : run.coefs)
      c = edge != 0 ? edge : static_cast<int16_t>(coef(rng));
    run.job = {run.x.data(), n, 16, order, shift, run.coefs.data(), nullptr};
    return run;
  };
  // Runs the jobs on one path; residuals of jobs that failed are cleared.
  auto run_path = [](Path path, std::vector<Run> &runs, bool pair) {
    std::vector<std::vector<int32_t>> out(runs.size());
    std::vector<zel::alac::PredictJob> jobs;
    for (size_t r = 0; r < runs.size(); ++r) {
      out[r].assign(runs[r].job.n, 0);
      jobs.push_back(runs[r].job);
      jobs.back().e = out[r].data();
    }
    bool ok[2] = {};
    for (size_t r = 0; r < jobs.size(); r += pair ? 2 : 1) {
      const uint32_t count = pair && r + 1 < jobs.size() ? 2 : 1;
      zel::alac::predict(path, &jobs[r], count, ok);
      for (uint32_t c = 0; c < count; ++c) {
        if (!ok[c]) out[r + c].clear();
      }
    }
    return out;
  };
  std::vector<Run> runs;
  const int16_t kEdges[] = {0, 32767, -32768};
  for (uint32_t order = 1; order <= 8; ++order) {
    for (uint32_t shift : {1u, 5u, 12u}) {
      for (int amplitude : {3, 300, 30000}) {
        for (int16_t edge : kEdges)
          runs.push_back(make_run(static_cast<uint32_t>(1 + rng() % 700), order, shift, amplitude, edge));
      }
    }
    runs.push_back(make_run(order, order, 9, 100, 0)); // no sample left after the first differences
  }
  const auto want = run_path(Path::kScalar, runs, false);
  size_t failed = 0;
  for (const auto &w : want)
    failed += w.empty();
  EXPECT_GT(failed, 0u) << "some runs must leave the range";
  EXPECT_LT(failed, runs.size() / 2) << "most runs must stay in range";
  for (const PathCase &path : kPaths) {
    if (!zel::alac::path_supported(path.path)) continue;
    SCOPED_TRACE(path.name);
    for (bool pair : {false, true}) {
      const auto got = run_path(path.path, runs, pair);
      for (size_t r = 0; r < runs.size(); ++r)
        ASSERT_EQ(got[r], want[r]) << "run " << r << " order " << runs[r].job.order << " shift "
                                   << runs[r].job.shift << (pair ? " paired" : " alone");
    }
  }
}

TEST(AlacEncoder, FastModeStillDecodesBitExact) {
  const std::vector<int16_t> pcm = sweep(8 * 352, 2);
  EXPECT_EQ(round_trip(pcm, 352, 2, true).frames_out, 8u * 352);
}

// Silence compresses to almost nothing; receivers drop payloads below 16
// bytes, so the frame is filled up to 16 with zero bytes after its end tag,
// and the decoder must still take it.
TEST(AlacEncoder, SilenceFramesAreAtLeastSixteenBytes) {
  for (uint32_t channels : {1u, 2u}) {
    for (uint32_t frame_size : {352u, 4096u}) {
      Encoder enc(frame_size, channels);
      const std::vector<int16_t> pcm = silence(frame_size, channels);
      const std::vector<uint8_t> frame = enc.encode(pcm.data(), frame_size);
      EXPECT_EQ(frame.size(), zel::kAlacMinFrameBytes) << channels << " channels, " << frame_size;
      zel::test::AlacDecoder dec(frame_size, static_cast<int>(channels));
      std::vector<int16_t> decoded;
      ASSERT_TRUE(dec.decode(frame.data(), frame.size(), decoded));
      EXPECT_EQ(decoded, pcm);
    }
  }
  // A mono silent frame needs 11 bytes: the rest is zero padding.
  Encoder enc(352, 1);
  const std::vector<int16_t> pcm = silence(352, 1);
  const std::vector<uint8_t> frame = enc.encode(pcm.data(), 352);
  ASSERT_EQ(frame.size(), 16u);
  for (size_t i = 11; i < frame.size(); ++i)
    EXPECT_EQ(frame[i], 0) << "byte " << i;
}

TEST(AlacEncoder, NoiseFallsBackToEscapeFrames) {
  for (uint32_t frame_size : {352u, 4096u}) {
    Encoder enc(frame_size, 2);
    const std::vector<int16_t> pcm = noise(frame_size, 2);
    const std::vector<uint8_t> frame = enc.encode(pcm.data(), frame_size);
    ASSERT_EQ(frame.size(), escape_bytes(frame_size, 2, false));
    EXPECT_EQ(frame[0] >> 5, 1) << "a channel pair element";
    EXPECT_EQ(frame[2] & 0x02, 0x02) << "the escape flag";
    // The samples follow the header verbatim, big-endian.
    EXPECT_EQ(static_cast<uint8_t>(((frame[2] & 1) << 7) | (frame[3] >> 1)),
              static_cast<uint8_t>(static_cast<uint16_t>(pcm[0]) >> 8));
  }
}

TEST(AlacEncoder, MusicCompressesWellBelowEscape) {
  const std::vector<int16_t> pcm = zel::test::load_music(60.0, 5.0);
  if (pcm.empty())
    GTEST_SKIP() << "music track " << zel::test::music_track_path()
                 << " not found: install the Debian package planetblupi-music-ogg";
  for (uint32_t frame_size : {352u, 4096u}) {
    const RoundTrip rt = round_trip(pcm, frame_size, 2);
    EXPECT_LT(rt.compressed_bytes, rt.escape_bytes * 3 / 4) << frame_size;
  }
}

TEST(AlacEncoder, SenderConfigurationAcceptsTheSendersDescriptions) {
  AlacEncoder enc;
  EXPECT_EQ(enc.frame_size(), zel::kAlacDefaultFrameSize);
  enc.SetFrameSize(352);
  enc.SetFastMode(false);
  ASSERT_EQ(enc.InitializeEncoder(output_description(2, 352)), 0);
  // The sender's buffer for one frame is 2,816 bytes.
  EXPECT_LE(enc.MaxOutputBytes(), 2816u);
  const std::vector<int16_t> pcm = sweep(352, 2);
  uint8_t out[2816];
  int32_t bytes = 1408;
  ASSERT_EQ(enc.Encode(input_description(2), output_description(2, 352),
                       reinterpret_cast<const uint8_t *>(pcm.data()), out, &bytes),
            0);
  EXPECT_GT(bytes, 0);
  EXPECT_LT(bytes, 1408);
  EXPECT_EQ(enc.Finish(), 0);
}

TEST(AlacEncoder, InitializeRejectsDescriptionsItCannotEncode) {
  struct Case {
    const char *what;
    AudioFormatDescription desc;
    uint32_t frame_size;
  };
  const Case cases[] = {
      {"three channels", output_description(3, 352), 352},
      {"no channels", output_description(0, 352), 352},
      {"not ALAC", {44100.0, zel::kFormatLinearPcm, 1, 0, 352, 0, 2, 0, 0}, 352},
      {"24-bit source", {44100.0, zel::kFormatAppleLossless, 3, 0, 352, 0, 2, 0, 0}, 352},
      {"frame size 0", output_description(2, 0), 0},
  };
  for (const Case &c : cases) {
    AlacEncoder enc;
    enc.SetFrameSize(c.frame_size);
    EXPECT_EQ(enc.InitializeEncoder(c.desc), -1) << c.what;
  }
}

// Unusable calls fail with -1 and a zero byte count and leave the output
// buffer alone.
TEST(AlacEncoder, EncodeRejectsUnusableArguments) {
  const std::vector<int16_t> pcm = sweep(400, 2);
  const auto *in = reinterpret_cast<const uint8_t *>(pcm.data());
  struct Case {
    const char *what;
    bool initialise;
    uint32_t channels_in;
    int32_t bytes;
    bool null_in;
  };
  const Case cases[] = {
      {"not initialised", false, 2, 1408, false},
      {"more frames than the frame size", true, 2, 1412, false},
      {"wrong channel count", true, 1, 1408, false},
      {"part of a frame", true, 2, 1406, false},
      {"no bytes", true, 2, 0, false},
      {"negative count", true, 2, -4, false},
      {"no input", true, 2, 1408, true},
  };
  for (const Case &c : cases) {
    AlacEncoder enc;
    enc.SetFrameSize(352);
    if (c.initialise) {
      ASSERT_EQ(enc.InitializeEncoder(output_description(2, 352)), 0);
    }
    std::vector<uint8_t> out(4096, 0xAA);
    int32_t bytes = c.bytes;
    EXPECT_EQ(enc.Encode(input_description(c.channels_in), output_description(2, 352),
                         c.null_in ? nullptr : in, out.data(), &bytes),
              -1)
        << c.what;
    EXPECT_EQ(bytes, 0) << c.what;
    EXPECT_EQ(std::count(out.begin(), out.end(), 0xAA), 4096) << c.what;
  }
}

TEST(AlacEncoder, EncodeFailsAfterFinishAndWorksAfterReinitialising) {
  Encoder enc(352, 2);
  const std::vector<int16_t> pcm = sweep(352, 2);
  ASSERT_FALSE(enc.encode(pcm.data(), 352).empty());
  enc.get().Finish();
  EXPECT_TRUE(enc.encode(pcm.data(), 352).empty());
  ASSERT_EQ(enc.get().InitializeEncoder(output_description(2, 352)), 0);
  EXPECT_FALSE(enc.encode(pcm.data(), 352).empty());
}

// A full frame of noise is the largest output: it must stay inside
// MaxOutputBytes, and nothing may be written past it.
TEST(AlacEncoder, OutputStaysWithinMaxOutputBytes) {
  for (uint32_t frame_size : {352u, 4096u}) {
    AlacEncoder enc;
    enc.SetFrameSize(frame_size);
    ASSERT_EQ(enc.InitializeEncoder(output_description(2, frame_size)), 0);
    for (uint32_t frames : {frame_size, frame_size - 1}) {
      const std::vector<int16_t> pcm = noise(frames, 2);
      std::vector<uint8_t> out(enc.MaxOutputBytes() + 64, 0xAA);
      int32_t bytes = static_cast<int32_t>(frames * 4);
      ASSERT_EQ(enc.Encode(input_description(2), output_description(2, frame_size),
                           reinterpret_cast<const uint8_t *>(pcm.data()), out.data(), &bytes),
                0);
      EXPECT_LE(static_cast<uint32_t>(bytes), enc.MaxOutputBytes());
      for (size_t i = enc.MaxOutputBytes(); i < out.size(); ++i)
        ASSERT_EQ(out[i], 0xAA) << "byte " << i;
    }
  }
}

TEST(AlacEncoder, InitializeReportsAllocationFailure) {
  for (long n = 0; n < 2; ++n) {
    AlacEncoder enc;
    enc.SetFrameSize(352);
    zel::test_fail_allocations_after(n);
    const int32_t result = enc.InitializeEncoder(output_description(2, 352));
    zel::test_fail_allocations_after(-1);
    EXPECT_EQ(result, -1) << "failing allocation " << n;
    int32_t bytes = 1408;
    uint8_t in[1408] = {};
    uint8_t out[2816];
    EXPECT_EQ(enc.Encode(input_description(2), output_description(2, 352), in, out, &bytes), -1);
  }
}

} // namespace
