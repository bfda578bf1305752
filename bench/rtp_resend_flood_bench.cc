// The audio sender under a flood of resend requests from the speaker's own
// address and control port (maximal requests: the oldest held packet and a
// count of 65,535), while a pump on the library's timer streams ALAC + AES at
// the real rate. Measured at a loopback "speaker": new packets per second,
// the pump period's p99 deviation from 31,927 us, resent packets per second,
// whether a legitimate single-packet request sent every half second during
// the flood is answered, and the CPU of the sender's two threads (the pump's
// timer thread and the endpoint's receive thread) per second of streaming.
// Argument: the number of requests per 5 s (0: no flood), spread evenly over
// the run. ZEL_BENCH_QUICK=1 shortens the run to 1 s (smoke).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "rtp/rtp_server.h"
#include "rtp/udp.h"
#include "runtime/log.h"
#include "runtime/speaker.h"
#include "runtime/thread.h"
#include "runtime/timer.h"

namespace {

using Clock = std::chrono::steady_clock;
// The run's length: 5 s, or 1 s for a smoke pass.
std::chrono::seconds run_length() {
  return std::chrono::seconds(std::getenv("ZEL_BENCH_QUICK") ? 1 : 5);
}
constexpr uint64_t kPumpIntervalUs = 31927;
constexpr uint32_t kPumpSamples = 2816;

int loopback_socket() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

double thread_cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The pump: 2,816 samples of a tone per tick, as the client's pump hands them.
struct Pump {
  rtp_server *server;
  const char *ip;
  uint16_t port;
  std::vector<uint8_t> pcm = std::vector<uint8_t>(kPumpSamples * 2);
  uint32_t phase = 0;
  std::atomic<double> cpu_first{-1}, cpu_last{0};
  std::atomic<int64_t> slowest_call_ns{0};

  static int32_t tick(zel_timer *, void *ctx) {
    auto *p = static_cast<Pump *>(ctx);
    const double cpu = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    if (p->cpu_first.load() < 0) p->cpu_first = cpu;
    for (uint32_t i = 0; i < kPumpSamples; ++i, ++p->phase) {
      const auto v = static_cast<int16_t>(9000.0 * std::sin(p->phase * 0.0627) + (p->phase * 7919 % 601));
      p->pcm[2 * i] = static_cast<uint8_t>(v);
      p->pcm[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    const auto t0 = Clock::now();
    rtp_server_send_chunk(p->server, p->ip, p->port, p->pcm.data(), kPumpSamples, 0);
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    if (ns > p->slowest_call_ns.load()) p->slowest_call_ns = ns;
    p->cpu_last = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    return 0;
  }
};

// The speaker's audio port: arrival times of new packets and the numbers of
// resent ones.
struct Listener {
  int fd = loopback_socket();
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::pair<uint16_t, Clock::time_point>> fresh; // first sends, in order
  std::vector<uint16_t> resent;
  std::atomic<int32_t> newest{-1};
  std::atomic<int32_t> oldest{-1}; // the first new packet

  // The oldest packet the sender still holds: the target of a maximal request.
  uint16_t oldest_held() const {
    const auto n = static_cast<uint16_t>(newest.load());
    const auto age = static_cast<uint16_t>(n - static_cast<uint16_t>(oldest.load()));
    return static_cast<uint16_t>(n - std::min<uint16_t>(age, zel::kRtpBacklogPackets - 1));
  }

  void run() {
    uint8_t buf[2048];
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 12) continue;
      const auto now = Clock::now();
      const auto seq = static_cast<uint16_t>(buf[2] << 8 | buf[3]);
      std::lock_guard lock(mu);
      const int32_t last = newest.load();
      if (last < 0 || (static_cast<uint16_t>(seq - last) != 0 && static_cast<uint16_t>(seq - last) < 32768)) {
        fresh.emplace_back(seq, now);
        if (last < 0) oldest = seq;
        newest = seq;
      } else {
        resent.push_back(seq);
      }
    }
  }
};

void send_request(int fd, uint16_t to, uint16_t first, uint16_t count) {
  const uint8_t req[8] = {0x80,          0xD5, 0, 1, uint8_t(first >> 8), uint8_t(first), uint8_t(count >> 8),
                          uint8_t(count)};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(to);
  sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

void BM_ResendFlood(benchmark::State &state) {
  const auto run = run_length();
  const auto requests = static_cast<uint32_t>(state.range(0) * run.count() / 5);
  Listener audio;
  const int control = loopback_socket(); // the speaker's control port: where requests come from
  zel_speaker *speaker = zel_speaker_new();
  zel_speaker_set_ip(speaker, "127.0.0.1");
  zel_speaker_set_sample_rate(speaker, 44100);
  zel_speaker_set_server_port(speaker, port_of(audio.fd));
  zel_speaker_set_ctrl_port(speaker, port_of(control));
  rtp_server *server = rtp_server_new(speaker);
  rtp_server_set_alac_encode(server, 1);
  rtp_server_set_aes_encrypt(server, 1);
  rtp_server_start(server);
  clockid_t udp_clock{};
  pthread_getcpuclockid(server->udp->thread->handle, &udp_clock);
  zel_speaker_set_ip(speaker, "127.0.0.1");

  for (auto _ : state) {
    std::thread listener([&] { audio.run(); });
    Pump pump{server, "127.0.0.1", port_of(audio.fd)};
    zel_timer *timer = zel_timer_new(kPumpIntervalUs, 0);
    zel_timer_set_listener(timer, Pump::tick, &pump);
    const double udp_cpu0 = thread_cpu_seconds(udp_clock);
    const auto start = Clock::now();
    zel_timer_start(timer);

    // The flood and, every half second, a legitimate request for one packet.
    std::vector<uint16_t> legit;
    const auto end = start + run;
    uint32_t sent = 0;
    auto next_legit = start + std::chrono::milliseconds(500);
    while (Clock::now() < end) {
      const auto now = Clock::now();
      const int32_t newest = audio.newest.load();
      const auto due = requests ? static_cast<uint32_t>(std::min<double>(
                                      requests, requests * std::chrono::duration<double>(now - start) / run))
                                : 0;
      for (; sent < due && newest >= 0; ++sent)
        send_request(control, port_of(server->udp->socket), audio.oldest_held(), 65535);
      if (now >= next_legit && newest >= 0) {
        legit.push_back(static_cast<uint16_t>(newest - 20));
        send_request(control, port_of(server->udp->socket), legit.back(), 1);
        next_legit += std::chrono::milliseconds(500);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    zel_timer_stop(timer);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double udp_cpu = thread_cpu_seconds(udp_clock) - udp_cpu0;
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the last resends arrive
    audio.stop = true;
    listener.join();
    zel_timer_release(timer);

    // Period of the pump as the speaker sees it: from one tick's first new
    // packet to the next one's (four packets a tick).
    std::vector<double> deviation;
    double period_sum = 0;
    std::vector<std::pair<uint16_t, Clock::time_point>> fresh;
    std::vector<uint16_t> resent;
    {
      std::lock_guard lock(audio.mu);
      fresh = audio.fresh;
      resent = audio.resent;
    }
    for (size_t i = 4; i < fresh.size(); i += 4) {
      const double us =
          std::chrono::duration<double, std::micro>(fresh[i].second - fresh[i - 4].second).count();
      deviation.push_back(std::fabs(us - static_cast<double>(kPumpIntervalUs)));
      period_sum += us;
    }
    std::sort(deviation.begin(), deviation.end());
    const double p99 = deviation.empty() ? 0 : deviation[deviation.size() * 99 / 100];
    const double period_mean = deviation.empty() ? 0 : period_sum / static_cast<double>(deviation.size());
    size_t answered = 0;
    for (uint16_t seq : legit)
      answered += std::count(resent.begin(), resent.end(), seq) > 0;
    const double pump_cpu = pump.cpu_last.load() - std::max(0.0, pump.cpu_first.load());

    state.counters["requests_per_s"] = sent / seconds;
    state.counters["new_packets_per_s"] = period_mean > 0 ? 4e6 / period_mean : 0;
    state.counters["period_mean_us"] = period_mean;
    state.counters["period_p99_dev_us"] = p99;
    state.counters["slowest_pump_call_us"] = static_cast<double>(pump.slowest_call_ns.load()) / 1000.0;
    state.counters["resent_per_s"] = static_cast<double>(resent.size()) / seconds;
    state.counters["legit_answered"] = static_cast<double>(answered);
    state.counters["legit_sent"] = static_cast<double>(legit.size());
    state.counters["receive_thread_cpu_ms_per_s"] = udp_cpu * 1000.0 / seconds;
    state.counters["pump_cpu_ms_per_s"] = pump_cpu * 1000.0 / seconds;
  }
  rtp_server_release(server);
  zel_speaker_release(speaker);
  close(control);
  close(audio.fd);
}

BENCHMARK(BM_ResendFlood)->Arg(0)->Arg(20000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
