// zelcast-bench-sender: the sender process of the CPU benchmark
// (bench/sender_cpu.py). It streams one source to one speaker through the
// public API of libzelcast.so, as an application would, and reports its own
// CPU time (user and system, RUSAGE_SELF) over a window after a warm-up, so
// that the figure holds the sender alone: the receiver is another process.
// Because it uses nothing but the public API, the same program runs an older
// build of the library (LD_LIBRARY_PATH) beside the new one.
//
//   zelcast-bench-sender HOST PORT SOURCE ALAC(0|1) KEYFILE|- WARMUP_S SECONDS [ANNOUNCE(0|1)]
//
// ANNOUNCE 0 turns the announcement of the remote-control service off
// (zelcast_client_set_announce_remote, looked up at run time, so the same
// program still runs a library that has no such call): the speaker then
// never learns of the remote-control server and sends it no requests.
//
// Prints one JSON object: {"ok":..., "user_s":..., "system_s":..., "wall_s":...,
// "library": the libzelcast file that ran}.
// Exit status 0 when the whole window streamed.
#include <dlfcn.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "zelcast/zelcast.h"

namespace {

std::atomic<bool> g_stopped{false};

void on_event(zelcast_client *, uint32_t event, const char *, const char *, void *) {
  if (event == ZELCAST_EVENT_STOPPED) g_stopped = true;
}

double seconds_of(const timeval &t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

struct Cpu {
  double user, system;
};

Cpu cpu_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {seconds_of(u.ru_utime), seconds_of(u.ru_stime)};
}

// The file the library was loaded from, so the report shows which build ran.
const char *library_path() {
  Dl_info info{};
  return dladdr(reinterpret_cast<void *>(&zelcast_client_new), &info) != 0 && info.dli_fname ? info.dli_fname
                                                                                           : "?";
}

int report(bool ok, const Cpu &a, const Cpu &b, double wall, const char *why) {
  std::printf("{\"ok\": %s, \"user_s\": %.6f, \"system_s\": %.6f, \"wall_s\": %.6f, \"error\": \"%s\", "
              "\"library\": \"%s\"}\n",
              ok ? "true" : "false", b.user - a.user, b.system - a.system, wall, why, library_path());
  return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 8 && argc != 9) {
    std::fprintf(stderr, "usage: zelcast-bench-sender HOST PORT SOURCE ALAC KEYFILE|- WARMUP_S SECONDS [ANNOUNCE]\n");
    return 2;
  }
  const bool announce = argc != 9 || std::atoi(argv[8]) != 0;
  const char *host = argv[1];
  const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
  const char *source = argv[3];
  const int alac = std::atoi(argv[4]);
  const std::string keyfile = argv[5];
  const double warmup = std::atof(argv[6]);
  const double seconds = std::atof(argv[7]);
  const bool encrypt = keyfile != "-";
  if (encrypt) {
    std::ifstream f(keyfile);
    std::stringstream pem;
    pem << f.rdbuf();
    zelcast_set_key_text(pem.str().c_str());
  }
  zelcast_client *c = zelcast_client_new();
  const Cpu none{0, 0};
  if (!c) return report(false, none, none, 0, "client_new");
  zelcast_client_set_event_listener(c, on_event, nullptr);
  if (!announce) {
    using SetAnnounce = uint32_t (*)(zelcast_client *, int);
    auto set = reinterpret_cast<SetAnnounce>(dlsym(RTLD_DEFAULT, "zelcast_client_set_announce_remote"));
    if (!set || set(c, 0) != 0) {
      zelcast_client_release(c);
      return report(false, none, none, 0, "no announcement switch in this library");
    }
  }
  zelcast_client_set_encode(c, alac);
  zelcast_client_set_encrypt(c, encrypt ? 1 : 0);
  int status = 1;
  if (zelcast_client_connect(c, host, port, 5000) != 0) {
    report(false, none, none, 0, "connect");
  } else if (zelcast_client_play_audio(c, source, 0, -20.0f) != 0) {
    report(false, none, none, 0, "play");
  } else {
    using Clock = std::chrono::steady_clock;
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    const Cpu a = cpu_now();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Cpu b = cpu_now();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    status = g_stopped ? report(false, a, b, wall, "source ended") : report(true, a, b, wall, "");
    zelcast_client_stop(c);
  }
  std::fflush(stdout);
  zelcast_client_disconnect(c);
  zelcast_client_release(c);
  zelcast_set_key_text(nullptr);
  return status;
}
