// Seek time of the audio reader in a ten-minute file: SetDataPosition to a
// target and the first 5,632-byte read after it, for each kind of source
// (made once with the ffmpeg command line from a 600 s tone), at targets
// spread over the file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/audio_reader.h"
#include "tests/audio/audio_fixtures.h"

namespace {

constexpr int64_t kSlice = 5632;
constexpr int kSeconds = 600;

bool run(const std::vector<std::string> &args) { return zel::test::audio::run_program(args) == 0; }

struct Source {
  const char *name;
  std::vector<std::string> args;
  const char *ext;
};
const Source kSources[] = {
    {"mp3_cbr", {"-c:a", "libmp3lame", "-b:a", "128k"}, "mp3"},
    {"mp3_vbr", {"-c:a", "libmp3lame", "-q:a", "4"}, "mp3"},
    {"vorbis", {"-c:a", "libvorbis"}, "ogg"},
    {"flac", {"-c:a", "flac"}, "flac"},
    {"aac_m4a", {"-c:a", "aac"}, "m4a"},
    {"wav_48k", {"-c:a", "pcm_s16le", "-ar", "48000"}, "wav"},
};

// The file for a source, made on first use in a directory removed at exit.
std::string file_for(const Source &s) {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zel-seek-bench-XXXXXX").string();
    char *made = mkdtemp(tmpl.data());
    static std::string keep = made ? made : "";
    std::atexit([] {
      std::error_code ec;
      if (!keep.empty()) std::filesystem::remove_all(keep, ec);
    });
    return keep;
  }();
  std::string path = dir + "/" + s.name + "." + s.ext;
  if (!std::filesystem::exists(path)) {
    std::vector<std::string> args{"ffmpeg",
                                  "-nostdin",
                                  "-v",
                                  "error",
                                  "-y",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "aevalsrc=exprs=0.5*sin(2*PI*(200+t)*t)|0.3*sin(2*PI*700*t):s=44100:d=" +
                                      std::to_string(kSeconds)};
    args.insert(args.end(), s.args.begin(), s.args.end());
    args.push_back(path);
    if (!run(args)) return "";
  }
  return path;
}

void BM_Seek(benchmark::State &state) {
  const Source &s = kSources[state.range(0)];
  state.SetLabel(s.name);
  std::string path = file_for(s);
  if (path.empty()) return state.SkipWithError("the ffmpeg command line could not make the source");
  AudioReader_ *r = zel::audio_reader_new();
  if (!r || !r->Initialize(r, path.c_str()) || !r->Validate(r)) {
    zel::audio_reader_delete(r);
    return state.SkipWithError("the reader refused the source");
  }
  std::vector<uint8_t> buf(kSlice);
  // Targets spread over the file, none on a round second.
  int64_t i = 0;
  for (auto _ : state) {
    int64_t second = (i * 97 + 13) % (kSeconds - 2);
    int64_t frame = second * 44100 + (i * 7919) % 44100;
    ++i;
    if (r->SetDataPosition(r, frame * 4) != 1 || r->ReadData(r, buf.data(), kSlice) != kSlice) {
      state.SkipWithError("seek or read failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  zel::audio_reader_delete(r);
}
BENCHMARK(BM_Seek)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
