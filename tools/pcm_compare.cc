// zelcast-pcm-compare: checks that a receiver played a source sample for
// sample. Both files hold 16-bit little-endian stereo PCM at 44,100 Hz, raw
// or as a WAV file (its data chunk is used). The receiver starts its output
// with silence of its own and replaces its first packets with silence, so the
// source is found in the output by exact matches of windows of audio, and
// compared from there to its end at that one offset. Where the output is
// silent or missing while the source has audio (a packet lost or muted), the
// report says where in the source.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One stereo frame, both 16-bit samples in their file byte order: frames are
// only ever compared for equality, and silence is zero in any byte order.
using Frame = uint32_t;

constexpr size_t kDefaultStart = 3168; // the receiver replaces 9 packets of 352 frames
constexpr size_t kDefaultWindow = 4096;
constexpr size_t kRate = 44100;
// The windows whose places in the output give the offsets to choose from,
// counted from the first window found, and the places taken of each: audio
// that repeats (a tone of a whole number of cycles in half a second) is found
// at several offsets, and a window whose own place was lost is found only at
// a repeat.
constexpr size_t kAlignWindows = 8;
constexpr size_t kPlacesPerWindow = 64;
constexpr size_t kListedRuns = 32;

// Source frames A..B (inclusive) where the source has audio and the output is
// silent or has no frame at all: lost or muted packets.
struct Run {
  size_t first = 0, last = 0;
  size_t frames() const { return last - first + 1; }
};

struct Options {
  std::string source;
  std::string output;
  size_t start = kDefaultStart;
  size_t window = kDefaultWindow;
  size_t allow_missing_end = 0;
  bool raw = false;
};

struct Report {
  size_t source_frames = 0;
  size_t window_at = 0;     // source frame where the matched window starts
  size_t window_in_out = 0; // output frame where it was found
  size_t compared = 0;
  size_t mismatched = 0;
  size_t gap_frames = 0; // output silent where the source is not
  size_t gap_runs = 0;
  size_t missing_start = 0; // source frames before the start of the output
  size_t missing_end = 0;   // source frames past the end of the output
  std::optional<size_t> first_mismatch;
  std::optional<size_t> first_gap;
  std::optional<size_t> output_starts; // the first audible source frame the output holds
  ptrdiff_t shift = 0;                 // output frame - source frame
  std::vector<Run> runs;               // from the compared start on
};

void usage(FILE *to) {
  std::fprintf(to,
               "usage: zelcast-pcm-compare [--start FRAME] [--window FRAMES] [--allow-missing-end FRAMES]\n"
               "                           [--raw] SOURCE OUTPUT\n"
               "  SOURCE, OUTPUT        s16le stereo 44.1 kHz PCM, raw or WAV\n"
               "  --start FRAME         first source frame to compare (default %zu)\n"
               "  --window FRAMES       frames of audio matched to align (default %zu)\n"
               "  --allow-missing-end N the output may end up to N frames early\n"
               "  --raw                 read both files as raw PCM, even if they look like WAV\n"
               "exit status: 0 bit-exact, 1 not bit-exact or not aligned, 2 bad use or unreadable input\n",
               kDefaultStart, kDefaultWindow);
}

bool read_file(const std::string &path, std::vector<uint8_t> &bytes) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    bytes.insert(bytes.end(), buf, buf + n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

uint16_t le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// Finds the PCM bytes of a WAV file: walks the chunks (each padded to an even
// length), checks that "fmt " says 16-bit stereo 44,100 Hz integer PCM and
// returns the "data" chunk, cut at the end of the file. Sets error on failure.
std::span<const uint8_t> wav_data(std::span<const uint8_t> b, std::string &error) {
  bool fmt_ok = false;
  size_t at = 12;
  while (at + 8 <= b.size()) {
    uint32_t size = le32(b, at + 4);
    size_t body = at + 8;
    size_t avail = b.size() - body;
    if (std::memcmp(&b[at], "fmt ", 4) == 0) {
      if (size < 16 || avail < 16) break;
      uint16_t format = le16(b, body);
      bool pcm = format == 1 || format == 0xfffe;
      if (!pcm || le16(b, body + 2) != 2 || le32(b, body + 4) != 44100 || le16(b, body + 14) != 16) {
        error = "not 16-bit stereo 44,100 Hz PCM";
        return {};
      }
      fmt_ok = true;
    } else if (std::memcmp(&b[at], "data", 4) == 0) {
      if (!fmt_ok) {
        error = "data chunk before the fmt chunk";
        return {};
      }
      return b.subspan(body, std::min<size_t>(size, avail));
    }
    if (size > avail) break;
    at = body + size + (size & 1);
  }
  error = fmt_ok ? "no data chunk" : "no fmt chunk";
  return {};
}

bool looks_like_wav(std::span<const uint8_t> b) {
  return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WAVE", 4) == 0;
}

bool load_frames(const std::string &path, bool raw, std::vector<Frame> &frames) {
  std::vector<uint8_t> bytes;
  if (!read_file(path, bytes)) {
    std::fprintf(stderr, "zelcast-pcm-compare: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::span<const uint8_t> pcm(bytes);
  if (!raw && looks_like_wav(pcm)) {
    std::string error;
    pcm = wav_data(pcm, error);
    if (!error.empty()) {
      std::fprintf(stderr, "zelcast-pcm-compare: %s: %s\n", path.c_str(), error.c_str());
      return false;
    }
  }
  // A partial frame at the end cannot be compared and is left out.
  frames.resize(pcm.size() / sizeof(Frame));
  if (!frames.empty()) std::memcpy(frames.data(), pcm.data(), frames.size() * sizeof(Frame));
  return true;
}

// The first source frame at or after from where a window of audio that is not
// all silence starts: a silent window would match any stretch of silence.
std::optional<size_t> first_audible(std::span<const Frame> source, size_t from) {
  for (size_t i = from; i < source.size(); ++i)
    if (source[i] != 0) return i;
  return std::nullopt;
}

// The output frame that holds source frame i at `shift`, if the output has one.
std::optional<size_t> output_frame(size_t i, ptrdiff_t shift, size_t output_size) {
  ptrdiff_t j = static_cast<ptrdiff_t>(i) + shift;
  if (j < 0 || static_cast<size_t>(j) >= output_size) return std::nullopt;
  return static_cast<size_t>(j);
}

// Compares source[start..] with the output shifted by the offset found when
// aligning; every source frame is counted once as compared, and when it
// differs, as a gap (silent output) or a mismatch. A stretch where the output
// is silent or has no frame, and the source has audio, is a run from its
// first audible frame to its last (silence in the source inside a lost packet
// does not split it).
void compare(std::span<const Frame> source, std::span<const Frame> output, size_t start, ptrdiff_t shift,
             Report &r) {
  bool in_gap = false, in_run = false;
  for (size_t i = start; i < source.size(); ++i) {
    std::optional<size_t> j = output_frame(i, shift, output.size());
    bool silent_out = !j || output[*j] == 0;
    if (!silent_out) {
      in_run = false;
    } else if (source[i] != 0) {
      if (!in_run) r.runs.push_back({i, i});
      r.runs.back().last = i;
      in_run = true;
    }
    if (!j) {
      ptrdiff_t signed_j = static_cast<ptrdiff_t>(i) + shift;
      if (signed_j < 0)
        ++r.missing_start;
      else
        ++r.missing_end;
      continue;
    }
    ++r.compared;
    bool gap = false;
    if (output[*j] != source[i]) {
      if (output[*j] == 0) {
        gap = true;
        ++r.gap_frames;
        if (!in_gap) ++r.gap_runs;
        if (!r.first_gap) r.first_gap = i;
      } else {
        ++r.mismatched;
        if (!r.first_mismatch) r.first_mismatch = i;
      }
    }
    in_gap = gap;
  }
  for (size_t i = 0; i < source.size() && !r.output_starts; ++i) {
    std::optional<size_t> j = output_frame(i, shift, output.size());
    if (j && source[i] != 0 && output[*j] == source[i]) r.output_starts = i;
  }
}

// Every place of `window` in `output`, earliest first, at most `limit`.
std::vector<size_t> places(std::span<const Frame> output, std::span<const Frame> window, size_t limit) {
  std::vector<size_t> out;
  for (auto from = output.begin(); out.size() < limit;) {
    auto at = std::search(from, output.end(), window.begin(), window.end());
    if (at == output.end()) break;
    out.push_back(static_cast<size_t>(at - output.begin()));
    from = at + 1;
  }
  return out;
}

// How many audible source frames from `start` on the output holds at
// `shift`; every `stride`-th frame is looked at.
size_t matches(std::span<const Frame> source, std::span<const Frame> output, size_t start, ptrdiff_t shift,
               size_t stride) {
  size_t n = 0;
  for (size_t i = start; i < source.size(); i += stride) {
    std::optional<size_t> j = output_frame(i, shift, output.size());
    n += j && source[i] != 0 && output[*j] == source[i] ? 1 : 0;
  }
  return n;
}

struct Alignment {
  size_t window_at = 0;     // source frame where the window that gave it starts
  size_t window_in_out = 0; // output frame where it was found
  ptrdiff_t shift = 0;
};

// The offset of the source in the output. Each window of audio from
// `first_window` on is looked for, and every place where one is found is an
// offset to choose from; a window not found (a changed frame or a gap in it)
// gives way to the next. The offset at which the output holds the most of
// the source wins, the earliest of equals: a window whose own place was lost
// is found only where the source repeats it, and that offset holds the
// source only as far as the repetition goes.
std::optional<Alignment> align(std::span<const Frame> source, std::span<const Frame> output, size_t start,
                               size_t first_window, size_t window) {
  std::map<ptrdiff_t, Alignment> offsets;
  size_t windows_found = 0;
  for (std::optional<size_t> at = first_window; at && windows_found < kAlignWindows;) {
    size_t len = std::min(window, source.size() - *at);
    std::vector<size_t> found = places(output, source.subspan(*at, len), kPlacesPerWindow);
    for (size_t p : found) {
      ptrdiff_t shift = static_cast<ptrdiff_t>(p) - static_cast<ptrdiff_t>(*at);
      offsets.try_emplace(shift, Alignment{*at, p, shift});
    }
    windows_found += found.empty() ? 0 : 1;
    at = first_audible(source, *at + len);
  }
  if (offsets.empty()) return std::nullopt;
  if (offsets.size() == 1) return offsets.begin()->second;
  // Many offsets (audio that repeats all along) are told apart on a sample of
  // the frames, so that the choice stays a few hundred million steps at most.
  const size_t budget = 200'000'000;
  size_t steps = offsets.size() * (source.size() - start);
  size_t stride = std::max<size_t>(1, (steps + budget - 1) / budget);
  std::optional<Alignment> best;
  size_t best_matches = 0;
  for (const auto &[shift, a] : offsets) { // the smallest offset first
    size_t n = matches(source, output, start, shift, stride);
    if (!best || n > best_matches) {
      best = a;
      best_matches = n;
    }
  }
  return best;
}

int parse_size(const char *name, const char *v, size_t &out) {
  char *end = nullptr;
  errno = 0;
  unsigned long long n = v ? std::strtoull(v, &end, 10) : 0;
  if (!v || *v == '\0' || *v == '-' || *end != '\0' || errno != 0) {
    std::fprintf(stderr, "zelcast-pcm-compare: %s needs a whole number\n", name);
    return 2;
  }
  out = static_cast<size_t>(n);
  return 0;
}

int parse_options(int argc, char **argv, Options &o) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
    int r = 0;
    if (a == "--start") {
      r = parse_size("--start", next, o.start), ++i;
    } else if (a == "--window") {
      r = parse_size("--window", next, o.window), ++i;
      if (r == 0 && o.window == 0) r = parse_size("--window", "", o.window);
    } else if (a == "--allow-missing-end") {
      r = parse_size("--allow-missing-end", next, o.allow_missing_end), ++i;
    } else if (a == "--raw") {
      o.raw = true;
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      return -1;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "zelcast-pcm-compare: unknown option %s\n", argv[i]);
      r = 2;
    } else {
      files.emplace_back(a);
    }
    if (r != 0) return r;
  }
  if (files.size() != 2) {
    usage(stderr);
    return 2;
  }
  o.source = files[0];
  o.output = files[1];
  return 0;
}

// "M:SS.mmm" of a source frame.
std::string time_text(size_t frame) {
  size_t ms = static_cast<size_t>(static_cast<uint64_t>(frame) * 1000 / kRate);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%zu:%02zu.%03zu", ms / 60000, ms / 1000 % 60, ms % 1000);
  return buf;
}

// Where the output has no audio of the source: one line per run, the first
// ones only when there are many.
void print_runs(const Report &r, size_t output_size) {
  for (size_t k = 0; k < r.runs.size() && k < kListedRuns; ++k) {
    const Run &run = r.runs[k];
    std::optional<size_t> first = output_frame(run.first, r.shift, output_size);
    std::optional<size_t> last = output_frame(run.last, r.shift, output_size);
    const char *where = first && last ? "silent in the output"
                        : first || last
                            ? "partly outside the output"
                            : (static_cast<ptrdiff_t>(run.first) + r.shift < 0 ? "before the output's start"
                                                                               : "past the output's end");
    std::printf("lost audio: source frame %zu (%s), %zu frames (%.2f packets), %s\n", run.first,
                time_text(run.first).c_str(), run.frames(), static_cast<double>(run.frames()) / 352.0, where);
  }
  if (r.runs.size() > kListedRuns) std::printf("lost audio: %zu more runs\n", r.runs.size() - kListedRuns);
}

void print_report(const Report &r, const Options &o, bool exact, size_t output_size) {
  std::printf("source frames: %zu (compared from frame %zu)\n", r.source_frames, o.start);
  std::printf("aligned: source frame %zu at output frame %zu\n", r.window_at, r.window_in_out);
  if (r.output_starts)
    std::printf("output starts: source frame %zu (%s) at output frame %zu\n", *r.output_starts,
                time_text(*r.output_starts).c_str(), *output_frame(*r.output_starts, r.shift, output_size));
  std::printf("frames compared: %zu\n", r.compared);
  std::printf("mismatched frames: %zu", r.mismatched);
  if (r.first_mismatch) std::printf(" (first at source frame %zu)", *r.first_mismatch);
  std::printf("\nmissing frames: %zu (silence gaps: %zu frames in %zu runs",
              r.gap_frames + r.missing_start + r.missing_end, r.gap_frames, r.gap_runs);
  if (r.first_gap) std::printf(", first at source frame %zu", *r.first_gap);
  if (r.missing_start) std::printf("; before the output's start: %zu", r.missing_start);
  std::printf("; output ended early: %zu)\n", r.missing_end);
  print_runs(r, output_size);
  std::printf("bit-exact: %s\n", exact ? "yes" : "no");
}

} // namespace

int main(int argc, char **argv) {
  Options o;
  if (int r = parse_options(argc, argv, o); r != 0) return r < 0 ? 0 : r;
  std::vector<Frame> source, output;
  if (!load_frames(o.source, o.raw, source) || !load_frames(o.output, o.raw, output)) return 2;

  Report r;
  r.source_frames = source.size();
  if (o.start >= source.size()) {
    std::fprintf(stderr, "zelcast-pcm-compare: the source has %zu frames, none from frame %zu\n",
                 source.size(), o.start);
    return 1;
  }
  std::optional<size_t> first_window = first_audible(source, o.start);
  if (!first_window) {
    std::printf("alignment: the source is silent from frame %zu, nothing to align on\nbit-exact: no\n",
                o.start);
    return 1;
  }
  std::optional<Alignment> a = align(source, output, o.start, *first_window, o.window);
  if (!a) {
    std::printf("alignment: no window of the source from frame %zu was found in the output\nbit-exact: no\n",
                *first_window);
    return 1;
  }
  r.window_at = a->window_at;
  r.window_in_out = a->window_in_out;
  r.shift = a->shift;
  compare(source, output, o.start, a->shift, r);

  bool exact =
      r.mismatched == 0 && r.gap_frames == 0 && r.missing_start == 0 && r.missing_end <= o.allow_missing_end;
  print_report(r, o, exact, output.size());
  return exact ? 0 : 1;
}
