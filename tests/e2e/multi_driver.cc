// Plays one source to several speakers at once, one independent client per
// speaker in one process, for the sync measurements of the end-to-end tests
// (the floor of the method: two clients, no group).
//   zelcast-e2e-multi [--alac|--pcm] [--sync-latency INDEX:FRAMES] SOURCE HOST:PORT...
//   --sync-latency  (repeatable) after the plays, client INDEX's sync packets put FRAMES
//                   between their two RTP times instead of 44,452 (through
//                   the speaker record's sample rate, which the sync builder
//                   subtracts with the packet length): to see how a receiver
//                   turns that difference into its playing instant.
// Links the library's objects for that knob; everything else is public API.
// Every client connects first; then one thread per client calls play_audio,
// all released together, so the handshakes run side by side. Each prints
//   "play INDEX start_ns S end_ns E result R"
// (CLOCK_MONOTONIC around its play_audio call). Waits for every source to
// end, lets the speakers play out, stops and disconnects them. Exits 0 when
// every connect, play and end went well.
#include <zelcast/zelcast.h>

#include <time.h>

#include "client/client.h"
#include "runtime/speaker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Member {
  zelcast_client *client = nullptr;
  std::string host;
  uint16_t port = 0;
  std::atomic<bool> ended{false};
  uint32_t play_result = 99;
  long long start_ns = 0, end_ns = 0;
};

long long mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void on_event(zelcast_client *, uint32_t event, const char *, const char *, void *data) {
  if (event == ZELCAST_EVENT_STOPPED) static_cast<Member *>(data)->ended = true;
}

// Releases every waiting thread at once when the last one arrives.
class Gate {
public:
  explicit Gate(size_t n) : left_(n) {}
  void arrive_and_wait() {
    std::unique_lock l(m_);
    if (--left_ == 0) {
      cv_.notify_all();
      return;
    }
    cv_.wait(l, [this] { return left_ == 0; });
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  size_t left_;
};

} // namespace

int main(int argc, char **argv) {
  int alac = 1;
  int i = 1;
  std::vector<std::pair<size_t, uint32_t>> latencies;  // (client index, frames)
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    if (!std::strcmp(argv[i], "--pcm")) {
      alac = 0;
    } else if (!std::strcmp(argv[i], "--alac")) {
      alac = 1;
    } else if (!std::strcmp(argv[i], "--sync-latency") && i + 1 < argc) {
      char *end = nullptr;
      long index = std::strtol(argv[++i], &end, 10);
      long frames = end && *end == ':' ? std::strtol(end + 1, nullptr, 10) : 0;
      if (index < 0 || frames <= 352 || frames > 10 * 44100) {
        std::fprintf(stderr, "zelcast-e2e-multi: --sync-latency INDEX:FRAMES (FRAMES 353 to 441,000)\n");
        return 2;
      }
      latencies.emplace_back(static_cast<size_t>(index), static_cast<uint32_t>(frames));
    } else {
      std::fprintf(stderr, "zelcast-e2e-multi: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (argc - i < 2) {
    std::fprintf(stderr, "usage: zelcast-e2e-multi [--alac|--pcm] SOURCE HOST:PORT...\n");
    return 2;
  }
  const char *source = argv[i++];
  std::vector<std::unique_ptr<Member>> members;
  for (; i < argc; ++i) {
    auto m = std::make_unique<Member>();
    std::string a = argv[i];
    size_t colon = a.rfind(':');
    m->host = a.substr(0, colon);
    m->port = static_cast<uint16_t>(colon == std::string::npos ? 5000 : std::atoi(a.c_str() + colon + 1));
    members.push_back(std::move(m));
  }
  bool ok = true;
  for (auto &m : members) {
    m->client = zelcast_client_new();
    if (!m->client) return 1;
    zelcast_client_set_event_listener(m->client, on_event, m.get());
    zelcast_client_set_encode(m->client, alac);
    uint32_t r = zelcast_client_connect(m->client, m->host.c_str(), m->port, 5000);
    std::printf("connect %s:%u result %u\n", m->host.c_str(), m->port, r);
    ok = ok && r == 0;
  }
  std::fflush(stdout);
  if (ok) {
    Gate gate(members.size());
    std::vector<std::thread> threads;
    for (auto &m : members) {
      threads.emplace_back([&gate, m = m.get(), source] {
        gate.arrive_and_wait();
        m->start_ns = mono_ns();
        m->play_result = zelcast_client_play_audio(m->client, source, 0, -15.0f);
        m->end_ns = mono_ns();
      });
    }
    for (auto &t : threads)
      t.join();
    // The sync timer reads the rate once a second; one plain store in a
    // test tool, before the next sync.
    for (auto [index, frames] : latencies)
      if (index < members.size()) zel_speaker_set_sample_rate(members[index]->client->speaker, frames - 352);
    for (size_t k = 0; k < members.size(); ++k) {
      const Member &m = *members[k];
      std::printf("play %zu start_ns %lld end_ns %lld result %u\n", k, m.start_ns, m.end_ns, m.play_result);
      ok = ok && m.play_result == 0;
    }
    std::fflush(stdout);
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  auto all_ended = [&members] {
    for (auto &m : members)
      if (!m->ended) return false;
    return true;
  };
  while (ok && !all_ended() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ok = ok && all_ended();
  // What the speakers still hold: a second of sync delay, their latency, a margin.
  if (ok) std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  for (auto &m : members) {
    if (ok) ok = zelcast_client_stop(m->client) == 0;
    zelcast_client_disconnect(m->client);
    zelcast_client_release(m->client);
  }
  std::printf("done %s\n", ok ? "ok" : "failed");
  return ok ? 0 : 1;
}
