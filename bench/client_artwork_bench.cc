// The pump's pacing while large cover art goes to the speaker: a client
// streams a WAV source to a speaker of our own on loopback while the
// application's thread sends a 4 MiB image again and again. The image and
// its reply travel on the application's thread, so the ticks must keep their
// period. ZEL_BENCH_QUICK=1 shortens the run (smoke).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_speaker.h"
#include "tests/support/wav_file.h"
#include "zelcast/zelcast.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTickUs = 31927.0;
constexpr uint32_t kImageBytes = 4u << 20;

std::string make_silence(double seconds) {
  std::string path = "/tmp/zelcast-artwork-bench-" + std::to_string(getpid()) + ".wav";
  uint32_t frames = static_cast<uint32_t>(seconds * 44100);
  std::ofstream f(path, std::ios::binary);
  f << zel::test::wav_header(frames);
  std::vector<char> zeros(4096 * 4, 0);
  for (uint32_t i = 0; i < frames; i += 4096)
    f.write(zeros.data(), static_cast<std::streamsize>(std::min<uint32_t>(4096, frames - i) * 4));
  return path;
}

// A JPEG's first bytes, then noise, so nothing along the way compresses it.
std::vector<uint8_t> make_image() {
  std::vector<uint8_t> image(kImageBytes);
  std::mt19937 rng(7);
  for (auto &b : image)
    b = static_cast<uint8_t>(rng());
  image[0] = 0xFF, image[1] = 0xD8, image[2] = 0xFF, image[3] = 0xE0;
  return image;
}

void BM_PumpPacingWhileArtworkIsSent(benchmark::State &state) {
  double seconds = std::getenv("ZEL_BENCH_QUICK") ? 3.0 : 20.0;
  std::string source = make_silence(seconds + 10);
  std::vector<uint8_t> image = make_image();
  for (auto _ : state) {
    zel::test::FakeSpeaker speaker;
    speaker.set_keep_audio(false, true);
    zelcast_client *client = zelcast_client_new();
    if (!client || zelcast_client_connect(client, "127.0.0.1", speaker.rtsp_port(), 2000) != 0 ||
        zelcast_client_play_audio(client, source.c_str(), 0, -20.0f) != 0) {
      state.SkipWithError("could not start streaming");
      zelcast_client_release(client);
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Sends back to back for the whole window; remembers when each ran.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> sends;
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    size_t failed = 0;
    while (Clock::now() < until) {
      auto t0 = Clock::now();
      failed += zelcast_client_set_cover_artwork(client, image.data(), kImageBytes) != 0;
      sends.emplace_back(t0, Clock::now());
    }
    auto times = speaker.audio_times();
    zelcast_client_stop(client);
    zelcast_client_disconnect(client);
    zelcast_client_release(client);

    // Tick periods (every fourth packet starts a tick) that lie inside a send.
    auto inside = [&](Clock::time_point t) {
      return std::any_of(sends.begin(), sends.end(), [t](auto &s) { return t >= s.first && t <= s.second; });
    };
    std::vector<double> period, dev;
    for (size_t i = 4; i < times.size(); i += 4) {
      if (!inside(times[i - 4]) || !inside(times[i])) continue;
      double us = std::chrono::duration<double, std::micro>(times[i] - times[i - 4]).count();
      period.push_back(us);
      dev.push_back(std::fabs(us - kTickUs));
    }
    if (dev.size() < 10) {
      state.SkipWithError("too few ticks during the sends");
      break;
    }
    std::sort(dev.begin(), dev.end());
    std::sort(period.begin(), period.end());
    double send_ms = 0;
    for (auto &s : sends)
      send_ms += std::chrono::duration<double, std::milli>(s.second - s.first).count();
    state.counters["images_sent"] = static_cast<double>(sends.size());
    state.counters["images_failed"] = static_cast<double>(failed);
    state.counters["send_ms_mean"] = send_ms / static_cast<double>(sends.size());
    state.counters["ticks_measured"] = static_cast<double>(dev.size());
    state.counters["period_p50_us"] = period[period.size() / 2];
    state.counters["period_p99_us"] = period[period.size() * 99 / 100];
    state.counters["dev_p99_us"] = dev[dev.size() * 99 / 100];
    state.counters["dev_max_us"] = dev.back();
  }
  std::remove(source.c_str());
}

BENCHMARK(BM_PumpPacingWhileArtworkIsSent)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
