// The cost of an application's PCM stream by write size: the writer's CPU
// per second of audio (its conversion and the ring) for blocks of 1 to
// 10,000 frames, and the engine's read of one refill (24 packets) out of the
// ring, which must not depend on how the writer cut its audio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "audio/pcm_stream.h"

namespace {

using zel::PcmFormat;
using zel::PcmStream;

constexpr int64_t kRefillFrames = 24 * 352;

struct Case {
  PcmFormat format;
  uint32_t rate, channels;
};

const Case kCases[] = {{PcmFormat::kS16, 44100, 2}, {PcmFormat::kF32, 48000, 1}, {PcmFormat::kF32, 48000, 2}};

std::vector<uint8_t> input(const Case &c, int64_t frames) {
  std::vector<uint8_t> b(static_cast<size_t>(frames) * zel::pcm_frame_bytes(c.format, c.channels));
  for (int64_t i = 0; i < frames * c.channels; ++i) {
    const float v = 0.5f * std::sin(static_cast<float>(i) * 0.01f);
    if (c.format == PcmFormat::kF32) {
      std::memcpy(&b[static_cast<size_t>(i) * 4], &v, 4);
    } else {
      const auto s = static_cast<int16_t>(v * 32767.0f);
      std::memcpy(&b[static_cast<size_t>(i) * 2], &s, 2);
    }
  }
  return b;
}

// args: case index, frames per write. One second of audio per iteration,
// written in blocks; the engine's refills read it out as they would.
void BM_StreamWrite(benchmark::State &state) {
  const Case &c = kCases[state.range(0)];
  const int64_t block = state.range(1);
  PcmStream *s = PcmStream::create(c.format, c.rate, c.channels, 2000);
  const std::vector<uint8_t> second = input(c, c.rate);
  const uint32_t fb = zel::pcm_frame_bytes(c.format, c.channels);
  std::vector<uint8_t> out(static_cast<size_t>(kRefillFrames) * 4);
  double read_ns = 0;
  int64_t reads = 0;
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    for (int64_t at = 0; at < c.rate;) {
      int64_t taken = 0;
      s->write(second.data() + at * fb, std::min<int64_t>(block, c.rate - at), 0, &taken);
      at += taken;
      if (taken == 0) {
        state.PauseTiming();
        const auto t0 = clock::now();
        s->read(out.data(), kRefillFrames, nullptr);
        read_ns += static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - t0).count());
        ++reads;
        state.ResumeTiming();
      }
    }
  }
  s->release();
  state.counters["audio_s_per_cpu_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["refill_read_us"] = reads ? read_ns / static_cast<double>(reads) / 1000.0 : 0;
  state.SetLabel(c.format == PcmFormat::kS16 ? "s16 44100 stereo"
                 : c.channels == 1           ? "f32 48000 mono"
                                             : "f32 48000 stereo");
}

BENCHMARK(BM_StreamWrite)
    ->ArgsProduct({{0, 1, 2}, {1, 16, 256, 4096, 10000}})
    ->ArgNames({"case", "frames_per_write"})
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
