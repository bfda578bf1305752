// Decoding speed of the audio reader on real music (Ogg Vorbis tracks of the
// planetblupi-music-ogg package), read the way the pump reads it, in
// 5,632-byte slices, compared with the ffmpeg command line decoding the same
// file to the same PCM.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/audio_reader.h"

extern char **environ;

namespace {

constexpr int64_t kSlice = 5632;
constexpr const char *kMusicDir = "/usr/share/planetblupi/music";

// The shortest track of the package (about ten minutes), or "" without it.
std::string music_file() {
  std::error_code ec;
  std::string best;
  uintmax_t best_size = 0;
  for (const auto &e : std::filesystem::directory_iterator(kMusicDir, ec)) {
    if (e.path().extension() != ".ogg") continue;
    uintmax_t size = e.file_size(ec);
    if (best.empty() || size < best_size) {
      best = e.path().string();
      best_size = size;
    }
  }
  return best;
}

// Decodes the whole file through ReadData; returns the PCM bytes, -1 when the
// reader refused the file.
int64_t decode_with_reader(const std::string &path) {
  AudioReader_ *r = zel::audio_reader_new();
  if (!r) return -1;
  int64_t total = -1;
  if (r->Initialize(r, path.c_str()) && r->Validate(r)) {
    std::vector<uint8_t> buf(kSlice);
    total = 0;
    for (int64_t n; (n = r->ReadData(r, buf.data(), kSlice)) > 0;)
      total += n;
    benchmark::DoNotOptimize(buf.data());
  }
  zel::audio_reader_delete(r);
  return total;
}

// Runs `ffmpeg -i F -f s16le -ar 44100 -ac 2 -` with its output to /dev/null.
bool decode_with_command_line(const std::string &path) {
  const char *argv[] = {"ffmpeg", "-nostdin", "-v",    "error", "-i", path.c_str(), "-f",
                        "s16le",  "-ar",      "44100", "-ac",   "2",  "-",          nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char **>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Our reader alone: bytes per second and how many times faster than real time.
void BM_ReaderReadData(benchmark::State &state) {
  std::string path = music_file();
  if (path.empty()) return state.SkipWithError("planetblupi-music-ogg is not installed");
  int64_t bytes = 0;
  for (auto _ : state) {
    int64_t n = decode_with_reader(path);
    if (n <= 0) return state.SkipWithError("the reader refused the track");
    bytes += n;
  }
  state.SetBytesProcessed(bytes);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(bytes) / 176400.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReaderReadData)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Both decoders on the same track, timed by the wall clock: their speeds in
// PCM megabytes per second and ours as a multiple of the command line's.
void BM_ReaderVsCommandLine(benchmark::State &state) {
  std::string path = music_file();
  if (path.empty()) return state.SkipWithError("planetblupi-music-ogg is not installed");
  double ours = 0, theirs = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int64_t n = decode_with_reader(path);
    ours += seconds_since(t0);
    if (n <= 0) return state.SkipWithError("the reader refused the track");
    bytes += n;
    t0 = std::chrono::steady_clock::now();
    if (!decode_with_command_line(path)) return state.SkipWithError("the ffmpeg command line failed");
    theirs += seconds_since(t0);
  }
  double mb = static_cast<double>(bytes) / 1e6;
  state.counters["reader_MBps"] = mb / ours;
  state.counters["cli_MBps"] = mb / theirs;
  state.counters["ratio"] = theirs / ours;
}
BENCHMARK(BM_ReaderVsCommandLine)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
