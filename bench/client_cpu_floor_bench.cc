// The floor of the sender's CPU per streamed second: each part of the work
// the sender must do for one second of audio, alone, in a hot loop. The parts
// are the reader's decode of the source (WAV, and Ogg Vorbis through FFmpeg),
// the ALAC encoder at 352 frames, AES-128-CBC over each payload, the sends
// of 125 packets on loopback to a receiver in another process (a tick's four
// in one sendmmsg, as the sender sends them), and 31.3 timer wake-ups (one per pump
// period) that do nothing. Every benchmark reports its part as
// "ms_per_audio_s", CPU milliseconds per second of audio; bench/sender_cpu.py
// adds up the parts of each streaming mode and sets the sum beside what the
// sender process takes in that mode.
//
// The sends are measured twice. BM_FloorSend is the hot figure: bursts 0.5 ms
// apart, so the receiving process is still warm when the next burst lands;
// the floor is defined with it. BM_FloorSendPaced is the same work at the
// cadence that the pacing requires, one burst every 31,927 us on an absolute
// schedule: by then the receiver's CPU has gone idle, and waking it from
// there costs the sender's call about three times more (on the x86_64 VM of
// the README's figures about 75 us a burst against 20 to 26 us). No sender
// that keeps the pace can send for less, so sender_cpu.py also sums a "paced
// floor" with that part in place of the hot one. BM_FloorTick is information
// only, in no floor: one thread that waits for each period and then sends
// the tick's burst, as the pump thread does, timed as a whole; it should come
// out near the paced send plus the wake-ups.
//
// Sources: ZEL_BENCH_OGG (default the music track of planetblupi-music-ogg)
// and ZEL_BENCH_WAV (default: 60 s of that track decoded by the ffmpeg
// command line into /tmp; the benchmark removes what it made).
// ZEL_BENCH_QUICK=1 shortens the paced benchmarks to a few bursts (smoke).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/audio_reader.h"
#include "rtp/alac_encoder.h"

namespace {

constexpr double kPacketsPerSecond = 44100.0 / 352.0;
constexpr double kWakeupsPerSecond = 1e6 / 31927.0;
constexpr uint32_t kPacketPcmBytes = 1408;
constexpr uint32_t kReadBytes = 5632; // what one pump tick reads
constexpr uint32_t kRtpHeaderBytes = 12;
constexpr const char *kDefaultOgg = "/usr/share/planetblupi/music/music001.ogg";

// Sets the counter that bench/sender_cpu.py reads: CPU milliseconds per
// second of audio, given the audio seconds the loop covered.
void report(benchmark::State &state, double audio_seconds) {
  state.counters["ms_per_audio_s"] =
      benchmark::Counter(audio_seconds / 1000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::string ogg_path() {
  const char *p = std::getenv("ZEL_BENCH_OGG");
  return p ? p : kDefaultOgg;
}

// The WAV source: given, or made once from the Ogg track.
const std::string &wav_path() {
  static const std::string path = [] {
    if (const char *p = std::getenv("ZEL_BENCH_WAV")) return std::string(p);
    std::string out = "/tmp/zelcast-floor-" + std::to_string(getpid()) + ".wav";
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -i " + ogg_path() +
                            " -t 60 -ar 44100 -ac 2 -c:a pcm_s16le " + out;
    if (std::system(cmd.c_str()) != 0) return std::string();
    std::atexit([] { std::remove(("/tmp/zelcast-floor-" + std::to_string(getpid()) + ".wav").c_str()); });
    return out;
  }();
  return path;
}

// Up to 20 s of the WAV source's PCM in memory, for the encoder's loop.
const std::vector<uint8_t> &music_pcm() {
  static const std::vector<uint8_t> pcm = [] {
    std::vector<uint8_t> out;
    AudioReader_ *r = zel::audio_reader_new();
    if (r && r->Initialize(r, wav_path().c_str()) == ZEL_READER_OK && r->Validate(r) == ZEL_READER_OK) {
      out.resize(20 * 176400);
      int64_t got = 0, n = 0;
      while (got < static_cast<int64_t>(out.size()) &&
             (n = r->ReadData(r, out.data() + got, static_cast<int64_t>(out.size()) - got)) > 0)
        got += n;
      out.resize(static_cast<size_t>(got) / kPacketPcmBytes * kPacketPcmBytes);
    }
    zel::audio_reader_delete(r);
    return out;
  }();
  return pcm;
}

zel::AudioFormatDescription pcm_description() {
  return {44100.0, zel::kFormatLinearPcm, 12, 4, 1, 4, 2, 16, 0};
}
zel::AudioFormatDescription alac_description() {
  return {44100.0, zel::kFormatAppleLossless, 1, 0, 352, 0, 2, 0, 0};
}

// The mean ALAC frame of the music in bytes: the payload the AES and send
// loops of the ALAC modes work on.
uint32_t mean_alac_bytes() {
  static const uint32_t bytes = [] {
    const auto &pcm = music_pcm();
    zel::AlacEncoder enc;
    enc.SetFrameSize(352);
    if (pcm.empty() || enc.InitializeEncoder(alac_description()) != 0) return kPacketPcmBytes;
    std::vector<uint8_t> out(enc.MaxOutputBytes());
    uint64_t total = 0, frames = 0;
    for (size_t off = 0; off + kPacketPcmBytes <= pcm.size(); off += kPacketPcmBytes, ++frames) {
      int32_t n = kPacketPcmBytes;
      enc.Encode(pcm_description(), alac_description(), pcm.data() + off, out.data(), &n);
      total += static_cast<uint64_t>(n);
    }
    return static_cast<uint32_t>(total / frames);
  }();
  return bytes;
}

uint32_t payload_bytes(bool alac) {
  return alac ? mean_alac_bytes() : kPacketPcmBytes;
}

// The reader's decode: what the pump's reads cost, 5,632 bytes at a time.
void BM_FloorDecode(benchmark::State &state) {
  const bool ogg = state.range(0) != 0;
  const std::string path = ogg ? ogg_path() : wav_path();
  AudioReader_ *r = zel::audio_reader_new();
  if (!r || r->Initialize(r, path.c_str()) != ZEL_READER_OK || r->Validate(r) != ZEL_READER_OK) {
    zel::audio_reader_delete(r);
    state.SkipWithError(("cannot read " + path).c_str());
    return;
  }
  std::vector<uint8_t> buf(kReadBytes);
  int64_t bytes = 0;
  for (auto _ : state) {
    int64_t n = r->ReadData(r, buf.data(), kReadBytes);
    if (n <= 0) {
      r->SetDataPosition(r, 0);
      n = r->ReadData(r, buf.data(), kReadBytes);
    }
    bytes += n;
    benchmark::DoNotOptimize(buf.data());
  }
  zel::audio_reader_delete(r);
  report(state, static_cast<double>(bytes) / 176400.0);
  state.SetLabel(ogg ? "ogg" : "wav");
}

// The ALAC encoder as the sender runs it: 352 frames, default mode.
void BM_FloorEncode(benchmark::State &state) {
  const auto &pcm = music_pcm();
  zel::AlacEncoder enc;
  enc.SetFrameSize(352);
  if (pcm.empty() || enc.InitializeEncoder(alac_description()) != 0) {
    state.SkipWithError("no music or no encoder");
    return;
  }
  std::vector<uint8_t> out(enc.MaxOutputBytes());
  size_t off = 0;
  for (auto _ : state) {
    int32_t n = kPacketPcmBytes;
    enc.Encode(pcm_description(), alac_description(), pcm.data() + off, out.data(), &n);
    benchmark::DoNotOptimize(out.data());
    off = (off + kPacketPcmBytes) % pcm.size();
  }
  report(state, static_cast<double>(state.iterations()) / kPacketsPerSecond);
}

// AES-128-CBC over one payload, restarting from the IV as every packet does.
void BM_FloorAes(benchmark::State &state) {
  const uint32_t length = (payload_bytes(state.range(0) != 0) + 15) / 16 * 16;
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint8_t iv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> buf(length, 0x5a);
  for (auto _ : state) {
    int out = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, buf.data(), &out, buf.data(), static_cast<int>(length));
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  report(state, static_cast<double>(state.iterations()) / kPacketsPerSecond);
  state.SetLabel(std::to_string(length) + " bytes");
}

constexpr uint32_t kPacketsPerTick = 4;
constexpr long kPeriodNs = 31927000; // the pump's period: 4 x 352 frames at 44.1 kHz

// Bursts of the paced benchmarks: 128 periods are 4.1 s of audio.
int paced_bursts() {
  return std::getenv("ZEL_BENCH_QUICK") ? 8 : 128;
}

// CPU nanoseconds of the calling thread.
uint64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Moves an absolute CLOCK_MONOTONIC deadline on by one pump period and sleeps
// until it, as the pump's schedule does; a late wake-up does not shift the
// schedule.
void sleep_to_next_period(timespec &next) {
  next.tv_nsec += kPeriodNs;
  if (next.tv_nsec >= 1000000000) {
    next.tv_nsec -= 1000000000;
    ++next.tv_sec;
  }
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
}

// A socket connected on loopback to a receiver in another process, waiting
// in recv, as a speaker is: on loopback the kernel delivers each datagram to
// its socket and wakes its reader inside the sender's call, so that work
// belongs to the sender's floor. (A reader thread of this process that never
// sleeps, or bursts that overrun the receive buffer, would leave most of it
// out.) The reader is stopped when this goes.
class LoopbackReader {
public:
  LoopbackReader() {
    const int rx = socket(AF_INET, SOCK_DGRAM, 0);
    tx_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool ok = rx >= 0 && tx_ >= 0 && bind(rx, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                    getsockname(rx, reinterpret_cast<sockaddr *>(&addr), &len) == 0 &&
                    connect(tx_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    reader_ = ok ? fork() : -1;
    if (reader_ == 0) {
      close(tx_);
      uint8_t in[2048];
      for (;;)
        if (recv(rx, in, sizeof in, 0) < 0 && errno != EINTR) _exit(0);
    }
    if (rx >= 0) close(rx);
  }
  ~LoopbackReader() {
    if (tx_ >= 0) close(tx_);
    if (reader_ > 0) {
      kill(reader_, SIGTERM);
      waitpid(reader_, nullptr, 0);
    }
  }
  LoopbackReader(const LoopbackReader &) = delete;
  LoopbackReader &operator=(const LoopbackReader &) = delete;

  bool ok() const { return tx_ >= 0 && reader_ > 0; }
  int socket_fd() const { return tx_; }

private:
  int tx_ = -1;
  pid_t reader_ = -1;
};

// The sends of one pump tick, as the sender makes them: its four packets in
// one sendmmsg on the connected socket.
class TickBurst {
public:
  explicit TickBurst(uint32_t length) : packet_(length, 0x33) {
    for (uint32_t i = 0; i < kPacketsPerTick; ++i) {
      iov_[i] = iovec{packet_.data(), packet_.size()};
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  TickBurst(const TickBurst &) = delete;
  TickBurst &operator=(const TickBurst &) = delete;

  // The packets sent (none on an error).
  uint64_t send(int fd) {
    const int sent = sendmmsg(fd, msgs_, kPacketsPerTick, 0);
    return sent > 0 ? static_cast<uint64_t>(sent) : 0;
  }

private:
  std::vector<uint8_t> packet_;
  iovec iov_[kPacketsPerTick]{};
  mmsghdr msgs_[kPacketsPerTick]{};
};

uint32_t send_length(const benchmark::State &state) {
  return kRtpHeaderBytes + payload_bytes(state.range(0) != 0);
}

std::string send_label(uint32_t length) {
  return std::to_string(length) + " bytes, " + std::to_string(kPacketsPerTick) + " per sendmmsg";
}

// Sets ms_per_audio_s from the CPU time the sends took, the audio being what
// the packets sent carry.
void report_sends(benchmark::State &state, uint64_t cpu_ns, uint64_t packets) {
  if (packets == 0) {
    state.SkipWithError("no packet sent");
    return;
  }
  const double audio_seconds = static_cast<double>(packets) / kPacketsPerSecond;
  state.counters["ms_per_audio_s"] = static_cast<double>(cpu_ns) / 1e6 / audio_seconds;
}

// Sets the counter `name` to the median of `ns`, in microseconds.
void report_median(benchmark::State &state, const char *name, std::vector<uint64_t> &ns) {
  if (ns.empty()) return;
  const auto mid = ns.begin() + static_cast<std::ptrdiff_t>(ns.size() / 2);
  std::nth_element(ns.begin(), mid, ns.end());
  state.counters[name] = static_cast<double>(*mid) / 1e3;
}

// The hot sends, the floor's own definition: a pause of 0.5 ms after each
// burst lets the reader drain and wait again, too short a time for its CPU
// to settle into idle. Only the send is timed, in the thread's own CPU time.
void BM_FloorSend(benchmark::State &state) {
  const uint32_t length = send_length(state);
  LoopbackReader reader;
  if (!reader.ok()) {
    state.SkipWithError("no loopback sockets or no reader process");
    return;
  }
  TickBurst burst(length);
  const timespec pause{0, 500000};
  uint64_t cpu_ns = 0, packets = 0;
  for (auto _ : state) {
    const uint64_t t0 = thread_cpu_ns();
    const uint64_t sent = burst.send(reader.socket_fd());
    cpu_ns += thread_cpu_ns() - t0;
    packets += sent;
    nanosleep(&pause, nullptr);
  }
  report_sends(state, cpu_ns, packets);
  state.SetLabel(send_label(length));
}

// The same sends at the pump's cadence: one burst per period on an absolute
// schedule, so the reader has gone idle when each burst lands. Only the send
// is timed, in the thread's own CPU time; the part is the mean, and the
// median burst is reported beside it.
void BM_FloorSendPaced(benchmark::State &state) {
  const uint32_t length = send_length(state);
  LoopbackReader reader;
  if (!reader.ok()) {
    state.SkipWithError("no loopback sockets or no reader process");
    return;
  }
  TickBurst burst(length);
  burst.send(reader.socket_fd()); // the reader's first wake-up is not a tick's
  std::vector<uint64_t> burst_ns;
  burst_ns.reserve(static_cast<size_t>(state.max_iterations));
  uint64_t packets = 0;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (auto _ : state) {
    sleep_to_next_period(next);
    const uint64_t t0 = thread_cpu_ns();
    packets += burst.send(reader.socket_fd());
    burst_ns.push_back(thread_cpu_ns() - t0);
  }
  uint64_t cpu_ns = 0;
  for (uint64_t ns : burst_ns)
    cpu_ns += ns;
  report_sends(state, cpu_ns, packets);
  report_median(state, "us_per_burst_median", burst_ns);
  state.SetLabel(send_label(length) + ", one burst per 31,927 us");
}

// A pump thread's tick as a whole: wait for the period, then send its four
// packets; the loop's thread CPU time per audio second, and its median tick.
// Information only: it checks that the paced send and the wake-ups add up.
void BM_FloorTick(benchmark::State &state) {
  const uint32_t length = send_length(state);
  LoopbackReader reader;
  if (!reader.ok()) {
    state.SkipWithError("no loopback sockets or no reader process");
    return;
  }
  TickBurst burst(length);
  burst.send(reader.socket_fd());
  std::vector<uint64_t> tick_ns;
  tick_ns.reserve(static_cast<size_t>(state.max_iterations));
  uint64_t packets = 0;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const uint64_t start = thread_cpu_ns();
  uint64_t last = start;
  for (auto _ : state) {
    sleep_to_next_period(next);
    packets += burst.send(reader.socket_fd());
    const uint64_t now = thread_cpu_ns();
    tick_ns.push_back(now - last);
    last = now;
  }
  report_sends(state, last - start, packets);
  report_median(state, "us_per_tick_median", tick_ns);
  state.SetLabel(send_label(length) + " after each wake-up");
}

// A thread that wakes once per pump period and does nothing else.
void BM_FloorWakeups(benchmark::State &state) {
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (auto _ : state)
    sleep_to_next_period(next);
  report(state, static_cast<double>(state.iterations()) / kWakeupsPerSecond);
}

BENCHMARK(BM_FloorDecode)->Arg(0)->Arg(1)->ArgName("ogg");
BENCHMARK(BM_FloorEncode);
BENCHMARK(BM_FloorAes)->Arg(1)->Arg(0)->ArgName("alac");
BENCHMARK(BM_FloorSend)->Arg(1)->Arg(0)->ArgName("alac")->UseRealTime();
BENCHMARK(BM_FloorSendPaced)->Arg(1)->Arg(0)->ArgName("alac")->Iterations(paced_bursts())->UseRealTime();
BENCHMARK(BM_FloorWakeups)->MinTime(std::getenv("ZEL_BENCH_QUICK") ? 0.1 : 3.0);
BENCHMARK(BM_FloorTick)->Arg(1)->Arg(0)->ArgName("alac")->Iterations(paced_bursts())->UseRealTime();

} // namespace

BENCHMARK_MAIN();
