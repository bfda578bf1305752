// Fixtures shared by the audio reader tests: a scratch directory, WAV files
// built byte by byte, sources made with the ffmpeg command line, the command
// line's own decoding of a file for comparison, and a reader drained to its end.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char **environ;

namespace zel::test::audio {

using Bytes = std::vector<uint8_t>;

// A directory of its own for each test, removed with everything in it.
class ScratchDir {
public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zel-audio-XXXXXX").string();
    char *made = mkdtemp(tmpl.data());
    path_ = made ? made : "";
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

inline void write_file(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Deterministic, noise-like 16-bit stereo PCM: `frames` frames, 4 bytes each.
inline Bytes pattern_pcm(size_t frames, uint32_t seed = 1) {
  Bytes b(frames * 4);
  uint32_t x = seed;
  for (auto &v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

// Builds a RIFF file chunk by chunk; sizes are written as given, so a test
// can declare more than it supplies.
class WavBuilder {
public:
  WavBuilder &riff(uint32_t size, const char *form = "WAVE") {
    id("RIFF");
    u32(size);
    id(form);
    return *this;
  }
  // The format chunk of 16 bytes; the byte rate follows from the others.
  WavBuilder &fmt(uint16_t tag = 1, uint16_t channels = 2, uint32_t rate = 44100, uint16_t bits = 16,
                  uint16_t align = 4) {
    id("fmt ");
    u32(16);
    u16(tag);
    u16(channels);
    u32(rate);
    u32(rate * align);
    u16(align);
    u16(bits);
    return *this;
  }
  WavBuilder &chunk(const char *ident, const Bytes &body, uint32_t declared) {
    id(ident);
    u32(declared);
    b_.insert(b_.end(), body.begin(), body.end());
    return *this;
  }
  WavBuilder &chunk(const char *ident, const Bytes &body) {
    return chunk(ident, body, static_cast<uint32_t>(body.size()));
  }
  WavBuilder &raw(const Bytes &bytes) {
    b_.insert(b_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Fixes the RIFF size field (when the file starts with RIFF) to the rest of the file.
  WavBuilder &seal() {
    if (b_.size() >= 8 && std::memcmp(b_.data(), "RIFF", 4) == 0)
      put32(4, static_cast<uint32_t>(b_.size() - 8));
    return *this;
  }
  Bytes bytes() const { return b_; }

private:
  void id(const char *s) { b_.insert(b_.end(), s, s + 4); }
  void u16(uint16_t v) {
    b_.push_back(static_cast<uint8_t>(v));
    b_.push_back(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v >> 16));
  }
  void put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      b_[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  Bytes b_;
};

// The canonical 44-byte-header file around `pcm`.
inline Bytes canonical_wav(const Bytes &pcm) {
  return WavBuilder().riff(0).fmt().chunk("data", pcm).seal().bytes();
}

// Runs a program (looked up on PATH) to completion with its output discarded
// unless `stdout_path` names a file for it. Returns its exit status, -1 when
// it could not run.
inline int run_program(const std::vector<std::string> &args, const std::string &stdout_path = "/dev/null") {
  std::vector<char *> argv;
  for (const auto &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool have_ffmpeg() {
  return run_program({"ffmpeg", "-version"}) == 0;
}

// Makes `out` with ffmpeg from a generated source: `source` is a lavfi graph
// ("aevalsrc=...") and `codec_args` the output options.
inline bool ffmpeg_make(const std::string &source, const std::vector<std::string> &codec_args,
                        const std::string &out) {
  std::vector<std::string> args{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source};
  args.insert(args.end(), codec_args.begin(), codec_args.end());
  args.push_back(out);
  return run_program(args) == 0;
}

// Two different tones, left and right, at `rate` for `seconds`; mono when
// `channels` is 1.
inline std::string tone_source(int rate, double seconds, int channels = 2) {
  std::string exprs = channels == 1 ? "0.6*sin(2*PI*440*t)" : "0.6*sin(2*PI*440*t)|0.4*sin(2*PI*1250*t+1)";
  return "aevalsrc=exprs=" + exprs + ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds);
}

// What the ffmpeg command line makes of `path` as 44,100 Hz s16 stereo.
inline Bytes ffmpeg_decode(const std::string &path, const std::string &scratch) {
  std::string out = scratch + ".cli.raw";
  if (run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path, "-f", "s16le", "-ar", "44100",
                   "-ac", "2", out}) != 0)
    return {};
  Bytes b = read_file(out);
  std::remove(out.c_str());
  return b;
}

// Reads a reader through its table in slices of `slice` bytes until it returns 0.
template <class Reader> Bytes drain(Reader *r, int64_t slice = 5632) {
  Bytes all;
  Bytes buf(static_cast<size_t>(slice));
  for (;;) {
    int64_t n = r->ReadData(r, buf.data(), slice);
    if (n <= 0) break;
    all.insert(all.end(), buf.begin(), buf.begin() + n);
  }
  return all;
}

// Largest difference between two s16le sample streams, and where the first
// one exceeding `tolerance` is (-1 when none; the shorter length otherwise
// counts as all of it).
struct PcmDiff {
  int max_diff = 0;
  long first_bad = -1;
};
inline PcmDiff compare_pcm(const Bytes &a, const Bytes &b, int tolerance) {
  PcmDiff d;
  size_t n = std::min(a.size(), b.size()) / 2;
  for (size_t i = 0; i < n; ++i) {
    int sa = static_cast<int16_t>(a[2 * i] | a[2 * i + 1] << 8);
    int sb = static_cast<int16_t>(b[2 * i] | b[2 * i + 1] << 8);
    int diff = std::abs(sa - sb);
    if (diff > d.max_diff) d.max_diff = diff;
    if (diff > tolerance && d.first_bad < 0) d.first_bad = static_cast<long>(i);
  }
  return d;
}

} // namespace zel::test::audio
