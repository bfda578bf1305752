// Whole packet building (payload, AES, header) on real music: packets per
// second and how many times faster than real time, for ALAC and PCM payloads
// with and without encryption.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "rtp/rtp_packet.h"
#include "rtp/rtp_server.h"
#include "runtime/speaker.h"

namespace {

constexpr double kPacketSeconds = 352.0 / 44100.0;

// Twenty seconds of a music track as 44,100 Hz 16-bit stereo PCM, decoded by
// the ffmpeg tool; a generated tone when the track is not installed.
const std::vector<uint8_t> &music() {
  static const std::vector<uint8_t> pcm = [] {
    std::vector<uint8_t> out;
    FILE *f = popen("ffmpeg -v quiet -ss 30 -t 20 -i /usr/share/planetblupi/music/music001.ogg "
                    "-f s16le -ac 2 -ar 44100 - 2>/dev/null",
                    "r");
    if (f) {
      uint8_t buf[65536];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
      pclose(f);
    }
    if (out.size() < 1408 * 100) {
      out.assign(1408 * 2500, 0);
      for (size_t i = 0; i < out.size() / 2; ++i) {
        const auto v = static_cast<int16_t>((i * 37) % 20000 - 10000);
        out[2 * i] = static_cast<uint8_t>(v);
        out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
      }
    }
    out.resize(out.size() / 1408 * 1408);
    return out;
  }();
  return pcm;
}

void BM_BuildPacket(benchmark::State &state) {
  const bool alac = state.range(0) != 0, aes = state.range(1) != 0;
  const auto &pcm = music();
  zel_speaker *speaker = zel_speaker_new();
  rtp_server *server = rtp_server_new(speaker);
  if (state.range(2) != 0) {
    // The encoder's fast mode, for comparison with the sender's default.
    server->encoder->SetFastMode(true);
    server->encoder->InitializeEncoder(server->output_desc);
  }
  rtp_server_set_alac_encode(server, alac);
  rtp_server_set_aes_encrypt(server, aes);
  size_t offset = 0, bytes = 0;
  for (auto _ : state) {
    rtp_data_packet *p = create_packet(server, pcm.data() + offset, 1408);
    bytes += rtp_data_packet_get_size(p);
    rtp_data_packet_release(p);
    offset = (offset + 1408) % pcm.size();
  }
  const double packets = static_cast<double>(state.iterations());
  state.counters["packets/s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
  state.counters["x_realtime"] = benchmark::Counter(packets * kPacketSeconds, benchmark::Counter::kIsRate);
  state.counters["bytes/packet"] = static_cast<double>(bytes) / packets;
  state.SetLabel(std::string(alac ? "alac" : "pcm") + (aes ? "+aes" : "") + (state.range(2) ? " fast" : ""));
  rtp_server_release(server);
  zel_speaker_release(speaker);
}

BENCHMARK(BM_BuildPacket)->ArgsProduct({{1, 0}, {1, 0}, {0}})->ArgNames({"alac", "aes", "fast"});
BENCHMARK(BM_BuildPacket)->Args({1, 1, 1})->ArgNames({"alac", "aes", "fast"});

} // namespace

BENCHMARK_MAIN();
