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
// Sources: ZEL_BENCH_OGG (default the music track of planetblupi-music-ogg)
// and ZEL_BENCH_WAV (default: 60 s of that track decoded by the ffmpeg
// command line into /tmp; the benchmark removes what it made).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>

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

// CPU nanoseconds of the calling thread.
uint64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// The sends of one pump tick, as the sender makes them: its four packets in
// one sendmmsg on a socket connected to the receiver. The receiver is
// another process, waiting in recv, as a speaker is: on loopback the
// kernel delivers each datagram to its socket and wakes its reader inside
// the sender's call, so that work belongs to the sender's floor. (A reader
// thread of this process that never sleeps, or bursts that overrun the
// receive buffer, would leave most of it out.) A pause after each burst
// lets the reader drain and wait again; only the send is timed, in the
// thread's own CPU time.
void BM_FloorSend(benchmark::State &state) {
  constexpr uint32_t kPacketsPerTick = 4;
  const uint32_t length = kRtpHeaderBytes + payload_bytes(state.range(0) != 0);
  const int rx = socket(AF_INET, SOCK_DGRAM, 0);
  const int tx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = rx >= 0 && tx >= 0 && bind(rx, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                  getsockname(rx, reinterpret_cast<sockaddr *>(&addr), &len) == 0 &&
                  connect(tx, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  const pid_t reader = ok ? fork() : -1;
  if (reader == 0) {
    close(tx);
    uint8_t in[2048];
    for (;;)
      if (recv(rx, in, sizeof in, 0) < 0 && errno != EINTR) _exit(0);
  }
  if (rx >= 0) close(rx);
  if (reader < 0) {
    state.SkipWithError("no loopback sockets or no reader process");
    if (tx >= 0) close(tx);
    return;
  }
  std::vector<uint8_t> packet(length, 0x33);
  iovec iov[kPacketsPerTick];
  mmsghdr msgs[kPacketsPerTick]{};
  for (uint32_t i = 0; i < kPacketsPerTick; ++i) {
    iov[i] = iovec{packet.data(), packet.size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const timespec pause{0, 500000};
  uint64_t cpu_ns = 0, packets = 0;
  for (auto _ : state) {
    const uint64_t t0 = thread_cpu_ns();
    const int sent = sendmmsg(tx, msgs, kPacketsPerTick, 0);
    cpu_ns += thread_cpu_ns() - t0;
    packets += sent > 0 ? static_cast<uint64_t>(sent) : 0;
    nanosleep(&pause, nullptr);
  }
  close(tx);
  kill(reader, SIGTERM);
  waitpid(reader, nullptr, 0);
  if (packets == 0) {
    state.SkipWithError("no packet sent");
    return;
  }
  const double audio_seconds = static_cast<double>(packets) / kPacketsPerSecond;
  state.counters["ms_per_audio_s"] = static_cast<double>(cpu_ns) / 1e6 / audio_seconds;
  state.SetLabel(std::to_string(length) + " bytes, " + std::to_string(kPacketsPerTick) + " per sendmmsg");
}

// A thread that wakes once per pump period and does nothing else.
void BM_FloorWakeups(benchmark::State &state) {
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (auto _ : state) {
    next.tv_nsec += 31927000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  report(state, static_cast<double>(state.iterations()) / kWakeupsPerSecond);
}

BENCHMARK(BM_FloorDecode)->Arg(0)->Arg(1)->ArgName("ogg");
BENCHMARK(BM_FloorEncode);
BENCHMARK(BM_FloorAes)->Arg(1)->Arg(0)->ArgName("alac");
BENCHMARK(BM_FloorSend)->Arg(1)->Arg(0)->ArgName("alac")->UseRealTime();
BENCHMARK(BM_FloorWakeups)->MinTime(std::getenv("ZEL_BENCH_QUICK") ? 0.1 : 3.0);

} // namespace

BENCHMARK_MAIN();
