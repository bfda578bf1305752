// zelcast-e2e-convert FMT RATE CHANNELS IN OUT: converts raw interleaved PCM
// (FMT s16, s32 or f32) with the library's own stream converter, in one go,
// into s16le stereo at 44,100 Hz: what a stream of that PCM must play.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio/pcm_stream.h"

int main(int argc, char **argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: zelcast-e2e-convert s16|s32|f32 RATE CHANNELS IN OUT\n");
    return 2;
  }
  const std::string f = argv[1];
  const auto format = f == "s16"   ? zel::PcmFormat::kS16
                      : f == "s32" ? zel::PcmFormat::kS32
                                   : zel::PcmFormat::kF32;
  zel::PcmConverter c;
  if (!c.init(format, static_cast<uint32_t>(std::atol(argv[2])), static_cast<uint32_t>(std::atol(argv[3])))) {
    std::fprintf(stderr, "unsupported format\n");
    return 1;
  }
  std::ifstream in(argv[4], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  const int64_t frames = static_cast<int64_t>(bytes.size() / c.frame_bytes());
  std::vector<uint8_t> out(static_cast<size_t>((c.max_output(frames) + c.max_output(0) + 64) * 4));
  int64_t made = c.convert(bytes.data(), frames, out.data());
  if (made < 0) return 1;
  made += c.drain(out.data() + made * 4);
  std::ofstream o(argv[5], std::ios::binary);
  o.write(reinterpret_cast<const char *>(out.data()), static_cast<std::streamsize>(made * 4));
  return o ? 0 : 1;
}
