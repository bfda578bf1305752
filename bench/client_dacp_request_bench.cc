// The remote-control server's cost per request, as a speaker polling it
// causes it: requests answered back to back, each on a connection of its
// own (as the speaker opens one per request) or all on one kept-alive
// connection, and the speaker's round of one second while it plays (the
// volume, the speakers and the play status, a connection each).
//
// Counters: server_cpu_us_per_request is the CPU time (user and system) of
// every thread of the process but the benchmark's own, per request: the
// server's work alone, the figure that counts on a phone. cpu_us_per_request
// adds the benchmark thread's side of the connections (connect, send,
// receive, close). server_wakeups_per_request counts the times the server's
// threads waited and were woken again, per request. For the round, server_cpu_us_per_round is the server's CPU
// per streamed second of a speaker that polls once a second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/dacp_server.h"

namespace {

double cpu_us(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Times a thread gave up the processor to wait (a wake-up each): of the
// whole process (threads ended included) or of the calling thread.
double waits(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_nvcsw);
}

int connect_to(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends one request and reads its whole answer (head and body).
bool ask(int fd, const std::string &request) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return false;
  std::string got;
  char buf[2048];
  for (;;) {
    size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t at = got.find("Content-Length: ");
      size_t length = at < head ? std::stoul(got.substr(at + 16)) : 0;
      if (got.size() >= head + 4 + length) return true;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
}

// A speaker's request: "Connection: close" (the server closes once it has
// answered) only with `close`.
std::string request_for(const char *uri, bool close = false) {
  return std::string("GET ") + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\nActive-Remote: 4242\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

// Each iteration asks every one of `uris` once, on a new connection each, or
// all on one connection kept for the whole run.
void run(benchmark::State &state, std::vector<const char *> uris, bool keep_alive, const char *per,
         bool ask_close = false) {
  dacp_server *d = dacp_server_new();
  if (!d) {
    state.SkipWithError("no server");
    return;
  }
  dacp_server_set_listener(d, nullptr, nullptr);
  dacp_server_set_active_remote(d, 4242);
  if (dacp_server_start_for_speaker(d, "127.0.0.1", "127.0.0.1") != 0) {
    dacp_server_release(d);
    state.SkipWithError("no server");
    return;
  }
  const uint16_t port = dacp_server_get_port(d);
  std::vector<std::string> requests;
  for (const char *u : uris)
    requests.push_back(request_for(u, ask_close));
  int kept = keep_alive ? connect_to(port) : -1;
  const double process0 = cpu_us(CLOCK_PROCESS_CPUTIME_ID), own0 = cpu_us(CLOCK_THREAD_CPUTIME_ID);
  const double waits0 = waits(RUSAGE_SELF) - waits(RUSAGE_THREAD);
  for (auto _ : state) {
    for (const std::string &r : requests) {
      int fd = keep_alive ? kept : connect_to(port);
      const bool ok = fd >= 0 && ask(fd, r);
      if (!keep_alive && fd >= 0) close(fd);
      if (!ok) {
        state.SkipWithError("request failed");
        break;
      }
    }
  }
  const double process = cpu_us(CLOCK_PROCESS_CPUTIME_ID) - process0;
  const double own = cpu_us(CLOCK_THREAD_CPUTIME_ID) - own0;
  const double server_waits = waits(RUSAGE_SELF) - waits(RUSAGE_THREAD) - waits0;
  if (kept >= 0) close(kept);
  dacp_server_stop(d);
  dacp_server_release(d);
  const double n = static_cast<double>(state.iterations());
  if (n == 0) return;
  const double asked = n * static_cast<double>(requests.size());
  state.counters[std::string("server_cpu_us_per_") + per] =
      benchmark::Counter((process - own) / (requests.size() == 1 ? asked : n));
  state.counters["cpu_us_per_request"] = benchmark::Counter(process / asked);
  state.counters["server_cpu_us_per_request"] = benchmark::Counter((process - own) / asked);
  state.counters["server_wakeups_per_request"] = benchmark::Counter(server_waits / asked);
}

constexpr const char *kVolume = "/ctrl-int/1/getproperty?properties=dmcp.volume";
constexpr const char *kStatus = "/ctrl-int/1/playstatusupdate?revision-number=1";
constexpr const char *kSpeakers = "/ctrl-int/1/getspeakers";

void BM_VolumeQueryNewConnection(benchmark::State &state) {
  run(state, {kVolume}, false, "request");
}
void BM_StatusQueryNewConnection(benchmark::State &state) {
  run(state, {kStatus}, false, "request");
}
// The speaker asks the server to close after the answer: the server's close
// comes in the wake-up that answers, not in one of its own.
void BM_VolumeQueryAskingClose(benchmark::State &state) {
  run(state, {kVolume}, false, "request", true);
}
void BM_VolumeQueryKeptConnection(benchmark::State &state) {
  run(state, {kVolume}, true, "request");
}
// What a playing speaker asks once a second.
void BM_SpeakerPollRound(benchmark::State &state) {
  run(state, {kVolume, kSpeakers, kStatus}, false, "round");
}

BENCHMARK(BM_VolumeQueryNewConnection)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StatusQueryNewConnection)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_VolumeQueryAskingClose)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_VolumeQueryKeptConnection)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SpeakerPollRound)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
