// Streaming benchmarks: a client streams a WAV source to a speaker of our own
// on loopback, as an application would. They measure the pump's pacing and
// resident memory over a long stream. (The sender's CPU per streamed second is
// measured apart from any receiver by bench/sender_cpu.py.) ZEL_BENCH_QUICK=1
// shortens every run (smoke).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_speaker.h"
#include "tests/support/test_keys.h"
#include "tests/support/wav_file.h"
#include "zelcast/zelcast.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTickUs = 31927.0;

bool quick() {
  return std::getenv("ZEL_BENCH_QUICK") != nullptr;
}

double run_seconds(double full) {
  return quick() ? std::min(full, 3.0) : full;
}

// A 44.1 kHz 16-bit stereo WAV of `seconds` of real music when the Debian
// package planetblupi-music-ogg is there (decoded by the ffmpeg command
// line), else of tones mixed with a little noise.
std::string make_source(double seconds) {
  std::string path = "/tmp/zelcast-bench-" + std::to_string(getpid()) + "-" +
                     std::to_string(static_cast<int>(seconds)) + ".wav";
  const char *music = "/usr/share/planetblupi/music/music001.ogg";
  if (access(music, R_OK) == 0) {
    std::string cmd = "ffmpeg -nostdin -loglevel error -y -i " + std::string(music) + " -t " +
                      std::to_string(seconds) + " -ar 44100 -ac 2 -c:a pcm_s16le " + path;
    if (std::system(cmd.c_str()) == 0) return path;
  }
  uint32_t frames = static_cast<uint32_t>(seconds * 44100);
  std::ofstream f(path, std::ios::binary);
  f << zel::test::wav_header(frames);
  uint32_t seed = 12345;
  std::vector<int16_t> block(2 * 4096);
  for (uint32_t i = 0; i < frames; i += 4096) {
    uint32_t n = std::min<uint32_t>(4096, frames - i);
    for (uint32_t k = 0; k < n; ++k) {
      double t = static_cast<double>(i + k) / 44100.0;
      seed = seed * 1664525u + 1013904223u;
      double noise = static_cast<double>(static_cast<int32_t>(seed >> 16) - 32768) / 32768.0;
      double v = 0.5 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 1234 * t) + 0.05 * noise;
      block[2 * k] = static_cast<int16_t>(v * 20000);
      block[2 * k + 1] = static_cast<int16_t>(v * 18000);
    }
    f.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(n * 4));
  }
  return path;
}

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Session {
  zel::test::FakeSpeaker speaker;
  zelcast_client *client = nullptr;
  bool ok = false;
  Session(bool alac, bool encrypt, const std::string &source, bool keep_times) {
    speaker.set_keep_audio(false, keep_times);
    if (encrypt) zelcast_set_key_text(zel::test::shared_rsa_key_pem().c_str());
    client = zelcast_client_new();
    if (!client) return;
    zelcast_client_set_encode(client, alac);
    zelcast_client_set_encrypt(client, encrypt);
    ok = zelcast_client_connect(client, "127.0.0.1", speaker.rtsp_port(), 2000) == 0 &&
         zelcast_client_play_audio(client, source.c_str(), 0, -20.0f) == 0;
  }
  ~Session() {
    if (client) {
      zelcast_client_stop(client);
      zelcast_client_disconnect(client);
      zelcast_client_release(client);
    }
    zelcast_set_key_text(nullptr);
  }
};

struct Pacing {
  double span_s = 0, mean = 0, p50 = 0, p99 = 0, max = 0;
  size_t ticks = 0;
};

// Ticks are the arrivals of every fourth packet (one tick sends four
// packets, back to back).
Pacing pacing_of(const std::vector<Clock::time_point> &times) {
  Pacing p;
  std::vector<double> ticks;
  for (size_t i = 0; i < times.size(); i += 4)
    ticks.push_back(std::chrono::duration<double, std::micro>(times[i] - times[0]).count());
  p.ticks = ticks.size();
  if (ticks.size() < 10) return p;
  std::vector<double> dev;
  for (size_t i = 1; i < ticks.size(); ++i)
    dev.push_back(std::fabs(ticks[i] - ticks[i - 1] - kTickUs));
  std::sort(dev.begin(), dev.end());
  p.span_s = (ticks.back() - ticks.front()) / 1e6;
  p.mean = (ticks.back() - ticks.front()) / static_cast<double>(ticks.size() - 1);
  p.p50 = dev[dev.size() / 2];
  p.p99 = dev[dev.size() * 99 / 100];
  p.max = dev.back();
  return p;
}

// Pump pacing with `clients` clients streaming from one process, each to a
// speaker of its own: the figures of the worst client (the mean period's
// error, the deviations), and the resident memory each client adds
// (with its speaker's) once all stream.
void BM_PumpPacing(benchmark::State &state) {
  const auto clients = static_cast<size_t>(state.range(0));
  double seconds = run_seconds(60);
  std::string source = make_source(seconds + 5);
  for (auto _ : state) {
    const long rss_before = rss_kib();
    std::vector<std::unique_ptr<Session>> sessions;
    bool started = true;
    for (size_t i = 0; i < clients && started; ++i) {
      auto session = std::make_unique<Session>(false, false, source, true);
      started = session->ok;
      sessions.push_back(std::move(session));
    }
    if (!started) {
      state.SkipWithError("could not start streaming");
      break;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long rss_streaming = rss_kib();
    Pacing worst;
    double worst_err = 0, packets_per_s = 0;
    for (const auto &s : sessions) {
      const Pacing p = pacing_of(s->speaker.audio_times());
      if (p.ticks < 10) {
        state.SkipWithError("too few packets");
        break;
      }
      const double err = (p.mean - kTickUs) / kTickUs * 100.0;
      if (std::fabs(err) >= std::fabs(worst_err))
        worst_err = err, worst.mean = p.mean, worst.span_s = p.span_s;
      worst.p50 = std::max(worst.p50, p.p50);
      worst.p99 = std::max(worst.p99, p.p99);
      worst.max = std::max(worst.max, p.max);
      packets_per_s += static_cast<double>((p.ticks - 1) * 4) / p.span_s / static_cast<double>(clients);
    }
    state.counters["clients"] = static_cast<double>(clients);
    state.counters["seconds"] = worst.span_s;
    state.counters["packets_per_s"] = packets_per_s;
    state.counters["nominal_per_s"] = 44100.0 / 352.0;
    state.counters["period_mean_us"] = worst.mean;
    state.counters["period_err_pct"] = worst_err;
    state.counters["dev_p50_us"] = worst.p50;
    state.counters["dev_p99_us"] = worst.p99;
    state.counters["dev_max_us"] = worst.max;
    state.counters["rss_per_client_kib"] =
        static_cast<double>(rss_streaming - rss_before) / static_cast<double>(clients);
  }
  std::remove(source.c_str());
}

// Resident memory while streaming: sampled every second after a warm-up;
// the growth from the first sample to the last must stay bounded.
void BM_StreamMemory(benchmark::State &state) {
  double seconds = run_seconds(600);
  std::string source = make_source(seconds + 15);
  for (auto _ : state) {
    Session s(true, true, source, false);
    if (!s.ok) {
      state.SkipWithError("could not start streaming");
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(quick() ? 1 : 10));
    long first = rss_kib(), peak = first;
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      peak = std::max(peak, rss_kib());
    }
    long last = rss_kib();
    state.counters["seconds"] = seconds;
    state.counters["rss_start_kib"] = static_cast<double>(first);
    state.counters["rss_end_kib"] = static_cast<double>(last);
    state.counters["rss_peak_kib"] = static_cast<double>(peak);
    state.counters["growth_kib"] = static_cast<double>(last - first);
  }
  std::remove(source.c_str());
}

BENCHMARK(BM_PumpPacing)
    ->Arg(1)
    ->Arg(16)
    ->ArgName("clients")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_StreamMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
