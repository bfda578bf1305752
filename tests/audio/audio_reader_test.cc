// Decoding reader: every kind of source comes out as the same 44,100 Hz s16
// stereo PCM that the ffmpeg command line makes of it; WAV files that are
// already in that form go through the WAV reader; sizes, positions, seeking,
// the end of the source, URLs and bad input.
#include "audio/reader_prototypes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/memory.h"
#include "tests/audio/audio_fixtures.h"
#include "tests/support/test_util.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using namespace zel::test::audio;
using Clock = std::chrono::steady_clock;

// A reader from zel::audio_reader_new, deleted with the test.
struct Reader {
  // The `struct` keyword is needed because a global object, also called AudioReader_, hides the
  // type's name in this scope.
  struct AudioReader_ *r = zel::audio_reader_new();
  ~Reader() { zel::audio_reader_delete(r); }
  bool open(const std::string &path) { return r->Initialize(r, path.c_str()) == 1; }
  bool validate() { return r->Validate(r) == 1; }
  // Validate runs only after Initialize has succeeded, so a false result can come from either
  // step.
  bool usable(const std::string &path) { return open(path) && validate(); }
};

// Base fixture of the tests that need generated sources. Each test gets its own scratch directory,
// and a machine without ffmpeg reports a skip instead of failures.
struct AudioTest : ::testing::Test {
  ScratchDir dir;
  void SetUp() override {
    if (!have_ffmpeg()) GTEST_SKIP() << "the ffmpeg command line is not installed";
  }
};

// Each row: how the fixture is made and what the reader must make of it.
struct DecodeCase {
  const char *name;
  int rate;
  int channels;
  std::vector<std::string> args; // ffmpeg output options
  // ffmpeg picks the container from this extension, so it decides the format as much as the codec
  // options do.
  const char *ext;
  // This is also true at 44,100 Hz stereo when just the sample format or layout differs, as in the
  // mp3 and s16_planar rows.
  bool resampled;      // needs conversion to reach s16 stereo 44,100 Hz
  bool exact_duration; // the container states 10.5 s exactly
};

// gtest prints the parameter through this when a case fails; without it the output would be a dump
// of the object's bytes.
std::ostream &operator<<(std::ostream &os, const DecodeCase &c) {
  return os << c.name;
}

struct DecodeTest : AudioTest, ::testing::WithParamInterface<DecodeCase> {};

// Makes the row's source, decodes the same file with the command line and with the reader, and
// compares the two results. The lossy codecs are thus judged against another decode of the same
// file, not against the tone that went in.
TEST_P(DecodeTest, DeliversWhatTheCommandLineDecodes) {
  const DecodeCase &c = GetParam();
  std::string path = dir.file(std::string("src.") + c.ext);
  ASSERT_TRUE(ffmpeg_make(tone_source(c.rate, 10.5, c.channels), c.args, path));
  Bytes expected = ffmpeg_decode(path, dir.file("ref"));
  // ffmpeg_decode returns an empty buffer when the program fails. Asking for more than 10 s of PCM
  // (176,400 bytes per second) keeps the comparison below from passing on nothing.
  ASSERT_GT(expected.size(), 176400u * 10);

  Reader rd;
  ASSERT_TRUE(rd.usable(path));
  // This holds for the wav rows too: each differs from 44,100 Hz s16 stereo in rate, channels or
  // sample format, so the WAV reader must leave it to the decoder.
  EXPECT_EQ(rd.r->use_wav, 0);
  EXPECT_EQ(rd.r->resampler != nullptr, c.resampled);
  if (c.exact_duration) {
    // 10.5 s x 44,100 frames x 4 bytes = 1,852,200. The duration is in whole seconds, rounded down
    // to 10.
    EXPECT_EQ(rd.r->GetDataSize(rd.r), 1852200);
    EXPECT_EQ(rd.r->GetDuration(rd.r), 10);
  }
  Bytes got = drain(rd.r);
  // compare_pcm looks only at the common length of the two streams, so a truncated decode has to
  // be caught by this size check.
  EXPECT_EQ(got.size(), expected.size());
  // Converted audio may differ by one step per sample because of rounding; unconverted audio must
  // match exactly.
  PcmDiff d = compare_pcm(got, expected, c.resampled ? 1 : 0);
  EXPECT_EQ(d.first_bad, -1) << "largest difference " << d.max_diff;
  EXPECT_EQ(rd.r->GetDataPosition(rd.r), static_cast<int64_t>(got.size()));
  uint8_t more[16];
  EXPECT_EQ(rd.r->ReadData(rd.r, more, sizeof more), 0);
}

// The values follow the field order of DecodeCase. The "flac" row alone needs no conversion. Row
// names become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Sources, DecodeTest,
    ::testing::Values(DecodeCase{"mp3", 44100, 2, {"-c:a", "libmp3lame", "-b:a", "160k"}, "mp3", true, false},
                      DecodeCase{
                          "flac", 44100, 2, {"-c:a", "flac", "-sample_fmt", "s16"}, "flac", false, true},
                      DecodeCase{"flac_24bit", 44100, 2, {"-c:a", "flac"}, "flac", true, true},
                      DecodeCase{"wav_48k", 48000, 2, {"-c:a", "pcm_s16le"}, "wav", true, true},
                      DecodeCase{"wav_mono", 44100, 1, {"-c:a", "pcm_s16le"}, "wav", true, true},
                      DecodeCase{"wav_24bit", 44100, 2, {"-c:a", "pcm_s24le"}, "wav", true, true},
                      DecodeCase{"wav_float", 44100, 2, {"-c:a", "pcm_f32le"}, "wav", true, true},
                      DecodeCase{"s16_planar", 44100, 2, {"-c:a", "pcm_s16le_planar"}, "nut", true, false},
                      DecodeCase{"vorbis_22k", 22050, 2, {"-c:a", "libvorbis"}, "ogg", true, false}),
    [](const auto &row) { return std::string(row.param.name); });

// 88,300 frames make 353,200 bytes, a little over 2 s, so the duration reads 2. Noise-like content
// makes a read from a wrong offset show up in the final comparison.
TEST_F(AudioTest, SendableWavIsReadByTheWavReaderAlone) {
  Bytes pcm = pattern_pcm(44100 * 2 + 100);
  std::string path = dir.file("direct.wav");
  write_file(path, canonical_wav(pcm));
  Reader rd;
  ASSERT_TRUE(rd.usable(path));
  EXPECT_EQ(rd.r->use_wav, 1);
  EXPECT_EQ(rd.r->format_ctx, nullptr); // FFmpeg never opened it
  EXPECT_EQ(rd.r->GetDataSize(rd.r), static_cast<int64_t>(pcm.size()));
  EXPECT_EQ(rd.r->GetDuration(rd.r), 2);
  ASSERT_EQ(rd.r->SetProgress(rd.r, 1), 1u);
  EXPECT_EQ(rd.r->GetProgress(rd.r), 1);
  EXPECT_EQ(rd.r->GetDataPosition(rd.r), 176400);
  // The outer reader and the embedded WAV reader each report a position; after a seek both must
  // stand at 1 s, 176,400 bytes.
  EXPECT_EQ(rd.r->wav.data_position, 176400);
  EXPECT_EQ(drain(rd.r), Bytes(pcm.begin() + 176400, pcm.end()));
}

// FLAC is lossless and the samples are already s16 stereo at 44,100 Hz, so the output can be
// compared with the generated PCM itself rather than with an ffmpeg decode.
TEST_F(AudioTest, SendablePcmInAnotherContainerPassesThroughBitExact) {
  Bytes pcm = pattern_pcm(44100 * 3 + 77, 7);
  std::string raw = dir.file("src.raw"), flac = dir.file("src.flac"), cut = dir.file("cut.wav");
  write_file(raw, pcm);
  ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "s16le", "-ar", "44100", "-ac", "2", "-i",
                         raw, "-c:a", "flac", flac}),
            0);
  Reader rd;
  ASSERT_TRUE(rd.usable(flac));
  EXPECT_EQ(rd.r->resampler, nullptr);
  EXPECT_EQ(drain(rd.r), pcm);

  // A WAV whose data chunk claims more than the file holds is refused by the
  // WAV reader; the decoder still plays the samples that are there.
  Bytes wav = canonical_wav(pcm);
  // Keeps the 44-byte header and 100,000 bytes (25,000 whole frames), while the data chunk still
  // declares 132,377 frames, 529,508 bytes.
  wav.resize(44 + 100000);
  write_file(cut, wav);
  Reader cut_rd;
  ASSERT_TRUE(cut_rd.usable(cut));
  EXPECT_EQ(cut_rd.r->use_wav, 0);
  EXPECT_EQ(drain(cut_rd.r), Bytes(pcm.begin(), pcm.begin() + 100000));
}

// The video is mapped first, so the audio is not stream 0 and packets of both streams are mixed in
// the file. The PCM needs no conversion, so a single stray or lost packet would break the exact
// comparison.
TEST_F(AudioTest, PacketsOfOtherStreamsNeverReachTheAudioDecoder) {
  std::string path = dir.file("av.mkv");
  ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v",   "error",
                         "-f",     "lavfi",    "-i",   "testsrc=size=64x48:rate=25:d=3",
                         "-f",     "lavfi",    "-i",   tone_source(44100, 3),
                         "-map",   "0",        "-map", "1",
                         "-c:v",   "mpeg4",    "-c:a", "pcm_s16le",
                         path}),
            0);
  Bytes expected = ffmpeg_decode(path, dir.file("ref"));
  Reader rd;
  ASSERT_TRUE(rd.usable(path));
  EXPECT_EQ(rd.r->resampler, nullptr);
  EXPECT_EQ(drain(rd.r), expected);
}

TEST_F(AudioTest, ReadsWholeFramesAndEndsWithTheLastBytes) {
  std::string path = dir.file("src.wav");
  ASSERT_TRUE(ffmpeg_make(tone_source(48000, 2.3), {"-c:a", "pcm_s16le"}, path));
  Bytes expected = ffmpeg_decode(path, dir.file("ref"));
  Reader rd;
  ASSERT_TRUE(rd.usable(path));
  // 5630 is deliberately not a multiple of the 4-byte frame: 1407 whole frames fit, which is 5628
  // bytes, and the reader must not return the odd 2.
  Bytes buf(5630);
  int64_t total = 0, n = 0, last = 0;
  while ((n = rd.r->ReadData(rd.r, buf.data(), 5630)) > 0) {
    ASSERT_LE(n, 5628);
    ASSERT_EQ(n % 4, 0);
    last = n;
    total += n;
  }
  EXPECT_EQ(total, static_cast<int64_t>(expected.size()));
  // The last read holds what is left over, or a full 5628 when the total divides evenly. For
  // example, exactly 2.3 s is 405,720 bytes: 72 full reads and then 504 bytes.
  EXPECT_EQ(last, total % 5628 ? total % 5628 : 5628);
  EXPECT_EQ(rd.r->ReadData(rd.r, buf.data(), 5630), 0);
  EXPECT_EQ(rd.r->ReadData(rd.r, buf.data(), 3), 0);
}

TEST_F(AudioTest, SetProgressPositionsReadingInALongSource) {
  // The left channel rises steadily over each minute, so a sample tells the
  // time it was taken at.
  std::string path = dir.file("long.flac");
  // The comma inside mod() is escaped because a bare comma would separate filters in the lavfi
  // graph.
  ASSERT_TRUE(ffmpeg_make("aevalsrc=exprs=mod(t\\,60)/60*0.9|0.1*sin(2*PI*300*t):s=44100:d=180",
                          {"-c:a", "flac"}, path));
  Reader rd;
  ASSERT_TRUE(rd.usable(path));
  EXPECT_EQ(rd.r->GetDuration(rd.r), 180);
  ASSERT_EQ(rd.r->SetProgress(rd.r, 30), 1u);
  EXPECT_EQ(rd.r->GetProgress(rd.r), 30);
  EXPECT_EQ(rd.r->GetDataPosition(rd.r), 30 * 176400);
  int16_t frame[2];
  ASSERT_EQ(rd.r->ReadData(rd.r, frame, 4), 4);
  // Inverts the source expression to get seconds from the left sample: at 30 s the level is 30/60
  // x 0.9 = 0.45, about 14,745, which gives 30 again. One second is worth about 491 steps, fine
  // enough for the bounds below.
  double at = frame[0] / 32767.0 / 0.9 * 60;
  EXPECT_GT(at, 29.8);
  EXPECT_LT(at, 30.05);
  // One frame further on, 5,292,004 bytes still round down to 30 s.
  EXPECT_EQ(rd.r->GetProgress(rd.r), 30);

  // Back to the start, and past the end: the reader then runs out.
  ASSERT_EQ(rd.r->SetProgress(rd.r, 0), 1u);
  ASSERT_EQ(rd.r->ReadData(rd.r, frame, 4), 4);
  Bytes buf(5632);
  // The result is not checked, since 400 s lies beyond the 180 s source. What matters is that
  // reading then ends within less than a second of audio.
  rd.r->SetProgress(rd.r, 400);
  int64_t tail = 0;
  for (int64_t n; (n = rd.r->ReadData(rd.r, buf.data(), 5632)) > 0;)
    tail += n;
  EXPECT_LT(tail, 176400);
  EXPECT_EQ(rd.r->SetDataPosition(rd.r, -4), ZEL_READER_FAILED);
}

TEST_F(AudioTest, SeekAfterTheEndReadsAgain) {
  std::string path = dir.file("src.mp3");
  ASSERT_TRUE(ffmpeg_make(tone_source(44100, 4), {"-c:a", "libmp3lame"}, path));
  Reader rd;
  ASSERT_TRUE(rd.usable(path));
  Bytes first = drain(rd.r);
  ASSERT_EQ(rd.r->SetProgress(rd.r, 0), 1u);
  Bytes again = drain(rd.r);
  // Only the length is compared, with a tenth of slack, so this shows that the reader leaves its
  // ended state, not that the second pass is identical.
  EXPECT_GT(again.size(), first.size() * 9 / 10);
}

TEST_F(AudioTest, AllocationFailureEndsOnlyTheCurrentRead) {
  std::string path = dir.file("src.wav");
  ASSERT_TRUE(ffmpeg_make(tone_source(48000, 2), {"-c:a", "pcm_s16le"}, path));
  Reader rd;
  ASSERT_TRUE(rd.usable(path));
  Bytes buf(5632);
  // Allocations fail only around this one read. The result is kept in `n` and checked after they
  // are allowed again, so the test framework's own work stays outside the failing stretch.
  zel::test_fail_allocations_after(0);
  int64_t n = rd.r->ReadData(rd.r, buf.data(), 5632);
  zel::test_fail_allocations_after(-1);
  EXPECT_EQ(n, 0);
  // The failed read must leave no buffer behind, and the next read must deliver a full slice, so
  // the failure is not remembered as the end of the source.
  EXPECT_EQ(rd.r->pcm_buffer, nullptr);
  EXPECT_EQ(rd.r->ReadData(rd.r, buf.data(), 5632), 5632);
}

// Answers every connection with `body` (and a Content-Length unless told
// not to) from a loopback port of its own, until destroyed.
class HttpFileServer {
public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. On
  // failure port_ stays 0 and no thread starts, which is why the test checks port() first. The
  // thread starts last, once everything it reads is set.
  HttpFileServer(Bytes body, bool with_length) : body_(std::move(body)), with_length_(with_length) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpFileServer() {
    stop_ = true;
    // Shutting down the listening socket wakes a thread blocked in accept, which then returns from
    // serve. The descriptor is closed only after the join, so its number cannot be reused while
    // the thread still uses it.
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string url(const char *name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  int port() const { return port_; }

private:
  // Serves one connection at a time and sends the whole body whatever was requested, ranges
  // included. Without a Content-Length, closing the connection is what marks the end of the body.
  void serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char b[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, b, sizeof b, 0);
        if (n <= 0) break;
        req.append(b, static_cast<size_t>(n));
      }
      std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n";
      if (with_length_) head += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
      head += "\r\n";
      send_all(c, reinterpret_cast<const uint8_t *>(head.data()), head.size());
      send_all(c, body_.data(), body_.size());
      close(c);
    }
  }
  static void send_all(int c, const uint8_t *p, size_t n) {
    while (n > 0) {
      // A client may hang up early, for instance when it seeks; MSG_NOSIGNAL turns that into an
      // error result instead of a SIGPIPE that would end the test process. A short send is
      // continued by the loop.
      ssize_t s = send(c, p, n, MSG_NOSIGNAL);
      if (s <= 0) return;
      p += s;
      n -= static_cast<size_t>(s);
    }
  }
  Bytes body_;
  bool with_length_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(AudioTest, UrlSourceOverHttp) {
  std::string path = dir.file("src.mp3");
  ASSERT_TRUE(ffmpeg_make(tone_source(48000, 4), {"-c:a", "libmp3lame"}, path));
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with Content-Length" : "without Content-Length");
    HttpFileServer server(read_file(path), with_length);
    ASSERT_NE(server.port(), 0);
    // Without a length the end of the stream cannot be trimmed the way it is
    // for a file, so the reference is the command line reading the same URL.
    Bytes expected = ffmpeg_decode(server.url("src.mp3"), dir.file("ref"));
    ASSERT_GT(expected.size(), 176400u * 3);
    // Declared after the server and so destroyed before it: the reader's connection is gone when
    // the server's destructor joins a thread that may still be sending.
    Reader rd;
    ASSERT_TRUE(rd.usable(server.url("src.mp3")));
    if (with_length) {
      EXPECT_EQ(rd.r->GetDuration(rd.r), 4);
    } else {
      // A stream of unknown length: no size and no duration.
      EXPECT_EQ(rd.r->GetDataSize(rd.r), 0);
      EXPECT_EQ(rd.r->GetDuration(rd.r), 0);
    }
    Bytes got = drain(rd.r);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(compare_pcm(got, expected, 1).first_bad, -1);
    // This server ignores ranges: a seek either fails and leaves the
    // position alone, or lands exactly.
    int64_t at = rd.r->GetDataPosition(rd.r);
    if (rd.r->SetProgress(rd.r, 1) == 1) {
      Bytes next(4096);
      ASSERT_EQ(rd.r->ReadData(rd.r, next.data(), 4096), 4096);
      EXPECT_EQ(next, Bytes(got.begin() + 176400, got.begin() + 176400 + 4096));
    } else {
      EXPECT_EQ(rd.r->GetDataPosition(rd.r), at);
    }
  }
}

TEST_F(AudioTest, DeadHttpServerCannotHoldInitialize) {
  // Accepts the connection (the kernel's backlog does) and never answers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x.mp3";

  // The override is not tied to a reader, so it is set before opening and put back to 0 before the
  // timing checks, to keep it out of later tests.
  zel::audio_reader_set_io_timeout_for_test(300);
  Reader rd;
  auto t0 = Clock::now();
  EXPECT_FALSE(rd.open(url));
  auto took = Clock::now() - t0;
  zel::audio_reader_set_io_timeout_for_test(0);
  close(fd);
  // The lower bound shows that the open really waited for the timeout instead of failing at once;
  // it leaves some slack below 300 ms. The upper bound is scaled for slow runs.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, zel::test::scaled(std::chrono::milliseconds(3000)));
}

TEST_F(AudioTest, BadSourcesAreRefusedCleanly) {
  // A port nobody listens on: bind one, then close it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
  close(fd);

  std::string mp3 = dir.file("full.mp3");
  ASSERT_TRUE(ffmpeg_make(tone_source(44100, 1), {"-c:a", "libmp3lame"}, mp3));
  Bytes head = read_file(mp3);
  head.resize(30);
  write_file(dir.file("cut.mp3"), head);
  write_file(dir.file("empty.wav"), {});
  Bytes cut_wav = canonical_wav(pattern_pcm(10));
  // 20 bytes end right after the format chunk's id and size: 12 bytes of RIFF header and 8 of
  // chunk header, with no format data.
  cut_wav.resize(20);
  write_file(dir.file("cut.wav"), cut_wav);
  std::string text = "These are plain words, not audio.\n";
  write_file(dir.file("notes.txt"), Bytes(text.begin(), text.end()));
  write_file(dir.file("noise.bin"), pattern_pcm(16384, 3));
  std::filesystem::create_directory(dir.file("folder.wav"));

  const std::vector<std::string> sources = {
      dir.file("missing.mp3"),
      dir.file("empty.wav"),
      dir.file("cut.wav"),
      dir.file("cut.mp3"),
      dir.file("notes.txt"),
      dir.file("noise.bin"),
      dir.file("folder.wav"),
      "",
      "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/song.mp3",
  };
  for (const auto &src : sources) {
    SCOPED_TRACE(src);
    Reader rd;
    auto t0 = Clock::now();
    // A source may be refused by Initialize or by Validate; either way it must happen quickly, and
    // the reader must then answer reads, duration and seeks with zero.
    bool ok = rd.usable(src);
    EXPECT_LT(Clock::now() - t0, zel::test::scaled(std::chrono::milliseconds(2000)));
    EXPECT_FALSE(ok);
    uint8_t buf[64];
    EXPECT_EQ(rd.r->ReadData(rd.r, buf, sizeof buf), 0);
    EXPECT_EQ(rd.r->GetDuration(rd.r), 0);
    EXPECT_EQ(rd.r->SetProgress(rd.r, 1), 0u);
  }
}

// The two sources take different paths: the first needs resampling from 48,000 Hz, the second
// none. Part of the first is read before the switch, so leftover samples, position or resampler
// would show in the exact comparison.
TEST_F(AudioTest, ReInitializeReleasesThePreviousSource) {
  std::string a = dir.file("a.wav"), b = dir.file("b.flac");
  ASSERT_TRUE(ffmpeg_make(tone_source(48000, 1), {"-c:a", "pcm_s16le"}, a));
  ASSERT_TRUE(ffmpeg_make(tone_source(44100, 2), {"-c:a", "flac", "-sample_fmt", "s16"}, b));
  Reader rd;
  ASSERT_TRUE(rd.usable(a));
  Bytes buf(5632);
  ASSERT_GT(rd.r->ReadData(rd.r, buf.data(), 5632), 0);
  ASSERT_TRUE(rd.usable(b));
  EXPECT_EQ(rd.r->GetDataPosition(rd.r), 0);
  EXPECT_EQ(drain(rd.r), ffmpeg_decode(b, dir.file("ref")));
}

TEST(AudioObject, ConstructionAndDestructionModes) {
  // Copies the global template object. Its own method table is filled, but that of the embedded
  // WAV reader stays null until construction with mode 1.
  struct AudioReader_ r = AudioReader_;
  EXPECT_EQ(r.ReadData, &AudioReader_ReadData);
  EXPECT_EQ(r.wav.ReadData, nullptr);
  EXPECT_EQ(AudioReader_AudioReader(&r, 1), &r);
  EXPECT_EQ(r.wav.ReadData, &WaveAudioReader_ReadData);
  // Mode 1 constructs and mode 2 destroys; the other modes tried here, and a null object, return
  // null.
  EXPECT_EQ(AudioReader_AudioReader(&r, 3), nullptr);
  EXPECT_EQ(AudioReader_AudioReader(&r, 0), nullptr);
  EXPECT_EQ(AudioReader_AudioReader(nullptr, 1), nullptr);
  // Before Initialize nothing answers, and destruction twice is harmless.
  uint8_t buf[8];
  EXPECT_EQ(r.Validate(&r), ZEL_READER_FAILED);
  EXPECT_EQ(r.ReadData(&r, buf, 8), 0);
  EXPECT_EQ(AudioReader_AudioReader(&r, 2), &r);
  EXPECT_EQ(AudioReader_AudioReader(&r, 2), &r);
}

TEST(AudioObject, ConcurrentFirstInitializeRegistersOnce) {
  // The flag is process-wide, so earlier tests may have set it already; the value before the
  // threads start decides which check applies at the end.
  int32_t before = std::atomic_ref<int32_t>(gInitialized).load();
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element without a lock and the vector
  // never moves; the joins come before the ids are read.
  std::vector<int32_t> tids(8);
  std::atomic<int> seen_zero_after{0};
  for (size_t i = 0; i < tids.size(); ++i) {
    threads.emplace_back([&, i] {
      tids[i] = static_cast<int32_t>(syscall(SYS_gettid));
      Reader rd;
      // The file does not exist, so the open fails, yet it must still have run the one-time
      // registration.
      rd.open("/nonexistent/zel-audio-test.mp3");
      // Checked in each thread right after its own open returns: a thread that lost the race must
      // not come back while the flag is still 0.
      if (std::atomic_ref<int32_t>(gInitialized).load() == 0) ++seen_zero_after;
    });
  }
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(seen_zero_after.load(), 0);
  int32_t now = std::atomic_ref<int32_t>(gInitialized).load();
  EXPECT_NE(now, 0);
  if (before == 0) {
    // The flag holds the thread id of whoever did the registration, so after a first use it must
    // be one of these eight; otherwise it must be unchanged.
    EXPECT_NE(std::find(tids.begin(), tids.end(), now), tids.end());
  } else {
    EXPECT_EQ(now, before);
  }
}

} // namespace
