// Plays one source to its end on a speaker, as zelcast-play does, with knobs
// that the public API does not offer, for the end-to-end tests:
//   zelcast-e2e-stream [--alac|--pcm] [--encrypt KEYFILE] [--first-seq N] [--log-listener]
//                      HOST PORT SOURCE
//   --first-seq N   the sender's first sequence number (to stream across the wrap soon)
//   --log-listener  take the library's lines at debug level through the public
//                   listener and print each as "log LEVEL TEXT" on standard output
// Prints "disconnect ms N" (how long zelcast_client_disconnect took) at the
// end; exits 0 when connect, play, the end of the source and stop all went well.
#include <zelcast/zelcast.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "rtp/rtp_server.h"

namespace {

std::atomic<bool> g_ended{false};
std::mutex g_out_mutex;

void on_event(zelcast_client *, uint32_t event, const char *, const char *, void *) {
  if (event == ZELCAST_EVENT_STOPPED) g_ended = true;
}

void on_log(uint32_t level, const char *line, void *) {
  std::lock_guard lock(g_out_mutex);
  std::printf("log %u %s\n", level, line);
  std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
  int alac = 1, encrypt = 0;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    const std::string a = argv[i];
    if (a == "--pcm") {
      alac = 0;
    } else if (a == "--alac") {
      alac = 1;
    } else if (a == "--encrypt" && i + 1 < argc) {
      encrypt = 1;
      std::ifstream f(argv[++i]);
      std::stringstream text;
      text << f.rdbuf();
      zelcast_set_key_text(text.str().c_str());
    } else if (a == "--first-seq" && i + 1 < argc) {
      zel::set_first_sequence_number_for_tests(std::atoi(argv[++i]));
    } else if (a == "--log-listener") {
      zelcast_set_log_listener(on_log, nullptr, ZELCAST_LOG_DEBUG);
    } else {
      std::fprintf(stderr, "zelcast-e2e-stream: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (argc - i != 3) {
    std::fprintf(stderr, "usage: zelcast-e2e-stream [options] HOST PORT SOURCE\n");
    return 2;
  }
  zelcast_client *c = zelcast_client_new();
  if (!c) return 1;
  zelcast_client_set_event_listener(c, on_event, nullptr);
  zelcast_client_set_encode(c, alac);
  zelcast_client_set_encrypt(c, encrypt);
  bool ok = zelcast_client_connect(c, argv[i], static_cast<uint16_t>(std::atoi(argv[i + 1])), 5000) == 0 &&
            zelcast_client_play_audio(c, argv[i + 2], 0, -15.0f) == 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (ok && !g_ended && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ok = ok && g_ended;
  // What the speaker still holds: a second of sync delay, its latency, a margin.
  if (ok) std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  ok = ok && zelcast_client_stop(c) == 0;
  const auto t0 = std::chrono::steady_clock::now();
  zelcast_client_disconnect(c);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  zelcast_set_log_listener(nullptr, nullptr, ZELCAST_LOG_INFO);
  {
    std::lock_guard lock(g_out_mutex);
    std::printf("disconnect ms %lld\n", static_cast<long long>(ms));
  }
  zelcast_client_release(c);
  zelcast_set_key_text(nullptr);
  return ok ? 0 : 1;
}
