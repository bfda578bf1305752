// Drives a client through a script of transport commands, for the end-to-end
// tests against a real receiver. Public API only.
//   zelcast-e2e-driver [--alac|--pcm] [--encrypt KEYFILE] HOST PORT COMMAND...
// Commands, run in order:
//   play:PATH[:START]   play a source (from START seconds); a URL plays from its start
//   sleep:SECONDS       wait
//   pause  resume  stop  disconnect
//   volume:DB           set the volume
//   seek:SECONDS        set the position
//   wait-end:SECONDS    wait up to SECONDS for the end of the source
//   wait-disconnect:SECONDS  wait up to SECONDS for the connection to go
//   wait-event:CODE:SECONDS  wait up to SECONDS for a remote-control event
//   track:TITLE:ARTIST:ALBUM set the track information (empty fields left out)
//   artwork:FILE        set the cover art from a file
//   seekms:MS           seek to MS milliseconds exactly
//   delay:MS            set the playout delay (0: the default)
//   playfd:PATH[:MS]    play a file through a descriptor (the library closes it)
//   playpipe:PATH       play a file written into a pipe (the library closes its end)
//   stream:FMT:RATE:CHANNELS:RAW:SEED[:AFTER:MS]  play a stream of PCM that a
//                       writer thread writes from the raw file RAW (FMT s16,
//                       s32 or f32, interleaved) in random blocks of 1 to
//                       10,000 frames (from SEED), then drains; with AFTER and
//                       MS it stops writing for MS ms once AFTER frames are in
//   sample:SECONDS:MS   for SECONDS, every MS milliseconds, print
//                       "ts RESULT FRAME NANO POSITION_MS" (the timestamp
//                       call's result and fields, then the position call)
//   netbuf:MS:STALL_MS  set the network read-ahead and stall limit (0: defaults)
//   source-result       print "source-result N", how the last source ended
//   probe:SECONDS:MS    for SECONDS, every MS milliseconds, time the progress
//                       and position calls; then print "probe CALLS MAX_US"
//                       (the calls made and the longest one took)
// Options: --password PW sets the speaker's password before connecting;
// --sleep-in-volume SECONDS makes the listener take that long over the first
// volume event (a slow application); --scan connects to the speaker at
// HOST PORT as a scan finds it (zelcast_client_connect_speaker).
// Each command prints "at CMD S E" (CLOCK_MONOTONIC ns at its call and its
// return), then "CMD result N"; events print "event CODE TEXT1 TEXT2".
// Exits 0 when every command returned 0 (or its wait was met).
#include <zelcast/zelcast.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_ended{false};
std::mutex g_events_mutex;
std::vector<uint32_t> g_events;
double g_sleep_in_volume = 0;

void on_event(zelcast_client *, uint32_t event, const char *t1, const char *t2, void *) {
  std::printf("event %u %s %s\n", event, t1 ? t1 : "-", t2 ? t2 : "-");
  std::fflush(stdout);
  if (event == ZELCAST_EVENT_VOLUME && g_sleep_in_volume > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(g_sleep_in_volume));
    g_sleep_in_volume = 0;
    std::printf("slow listener returned\n");
    std::fflush(stdout);
  }
  if (event == ZELCAST_EVENT_STOPPED) g_ended = true;
  std::lock_guard l(g_events_mutex);
  g_events.push_back(event);
}

bool seen_event(uint32_t code) {
  std::lock_guard l(g_events_mutex);
  for (uint32_t e : g_events)
    if (e == code) return true;
  return false;
}

std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, ':'))
    out.push_back(part);
  return out;
}

long long mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Prints the timestamp and the position every `step` seconds for `seconds`.
uint32_t sample(zelcast_client *c, double seconds, double step) {
  auto next = std::chrono::steady_clock::now();
  const auto until = next + std::chrono::duration<double>(seconds);
  while (next < until) {
    zelcast_timestamp ts{};
    uint32_t r = zelcast_client_get_timestamp(c, &ts);
    long long pos = static_cast<long long>(zelcast_client_get_position_ms(c));
    std::printf("ts %u %lld %lld %lld\n", r, static_cast<long long>(ts.frame_position),
                static_cast<long long>(ts.nano_time), pos);
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(step));
    std::this_thread::sleep_until(next);
  }
  std::fflush(stdout);
  return 0;
}

// Times the position calls every `step` seconds for `seconds`.
uint32_t probe(zelcast_client *c, double seconds, double step) {
  auto next = std::chrono::steady_clock::now();
  const auto until = next + std::chrono::duration<double>(seconds);
  long long most = 0, calls = 0;
  while (next < until) {
    const long long t0 = mono_ns();
    (void)zelcast_client_get_progress(c);
    const long long t1 = mono_ns();
    (void)zelcast_client_get_position_ms(c);
    const long long t2 = mono_ns();
    most = std::max({most, t1 - t0, t2 - t1});
    calls += 2;
    next +=
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(step));
    std::this_thread::sleep_until(next);
  }
  std::printf("probe %lld %lld\n", calls, most / 1000);
  std::fflush(stdout);
  return 0;
}

template <class F> bool wait_until(double seconds, F done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::vector<std::thread> g_writers;
std::vector<zelcast_stream *> g_streams;

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A pipe with a thread writing the file into it; the read end, or -1.
int pipe_of(const std::string &path) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  g_writers.emplace_back([bytes = slurp(path), w = fds[1]] {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = write(w, bytes.data() + at, std::min<size_t>(65536, bytes.size() - at));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    close(w);
  });
  return fds[0];
}

// The stream command: a writer thread in random blocks, then drain.
uint32_t play_stream(zelcast_client *c, const std::vector<std::string> &a) {
  const uint32_t format = a[1] == "s16" ? ZELCAST_PCM_S16 : a[1] == "s32" ? ZELCAST_PCM_S32 : ZELCAST_PCM_F32;
  const uint32_t rate = static_cast<uint32_t>(std::atol(a[2].c_str()));
  const uint32_t channels = static_cast<uint32_t>(std::atol(a[3].c_str()));
  const uint32_t frame_bytes = (format == ZELCAST_PCM_S16 ? 2 : 4) * channels;
  zelcast_stream *s = nullptr;
  if (uint32_t r = zelcast_stream_new(format, rate, channels, 0, &s); r != 0) return r;
  g_streams.push_back(s);
  const unsigned seed = static_cast<unsigned>(std::atol(a[5].c_str()));
  const long long stall_after = a.size() > 7 ? std::atoll(a[6].c_str()) : -1;
  const long long stall_ms = a.size() > 7 ? std::atoll(a[7].c_str()) : 0;
  g_writers.emplace_back([s, frame_bytes, seed, stall_after, stall_ms, bytes = slurp(a[4])] {
    std::mt19937 rng(seed);
    const size_t frames = bytes.size() / frame_bytes;
    bool stalled = false;
    for (size_t at = 0; at < frames;) {
      if (!stalled && stall_after >= 0 && static_cast<long long>(at) >= stall_after) {
        stalled = true;
        std::printf("stall %zu\n", at);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
      }
      size_t n = std::uniform_int_distribution<size_t>(1, 10000)(rng);
      n = std::min(n, frames - at);
      if (!stalled && stall_after >= 0) n = std::min(n, static_cast<size_t>(stall_after) - at);
      uint32_t taken = 0;
      const uint32_t r =
          zelcast_stream_write(s, bytes.data() + at * frame_bytes, static_cast<uint32_t>(n), 10000, &taken);
      if (r != 0) {
        std::printf("write result %u\n", r);
        break;
      }
      at += taken;
    }
    std::printf("drain result %u\n", zelcast_stream_drain(s));
    std::fflush(stdout);
  });
  return zelcast_client_play_stream(c, s, -15.0f);
}

uint32_t run(zelcast_client *c, const std::string &command) {
  std::vector<std::string> a = split(command);
  const std::string &verb = a[0];
  if (verb == "play" && command.find("://") != std::string::npos) {
    // A URL has colons of its own: all of it is the source, played from its start.
    g_ended = false;
    return zelcast_client_play_audio(c, command.substr(5).c_str(), 0, -15.0f);
  }
  if (verb == "play" && a.size() >= 2) {
    g_ended = false;
    return zelcast_client_play_audio(c, a[1].c_str(), a.size() > 2 ? std::atoll(a[2].c_str()) : 0, -15.0f);
  }
  if (verb == "playfd" && a.size() >= 2) {
    g_ended = false;
    const int fd = open(a[1].c_str(), O_RDONLY | O_CLOEXEC);
    return zelcast_client_play_fd(c, fd, ZELCAST_FD_CLOSE, a.size() > 2 ? std::atoll(a[2].c_str()) : 0,
                                  -15.0f);
  }
  if (verb == "playpipe" && a.size() == 2) {
    g_ended = false;
    return zelcast_client_play_fd(c, pipe_of(a[1]), ZELCAST_FD_CLOSE, 0, -15.0f);
  }
  if (verb == "stream" && (a.size() == 6 || a.size() == 8)) {
    g_ended = false;
    return play_stream(c, a);
  }
  if (verb == "sleep" && a.size() == 2) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(a[1].c_str())));
    return 0;
  }
  if (verb == "pause") return zelcast_client_pause(c);
  if (verb == "resume") return zelcast_client_resume(c);
  if (verb == "stop") return zelcast_client_stop(c);
  if (verb == "disconnect") return zelcast_client_disconnect(c);
  if (verb == "volume" && a.size() == 2)
    return zelcast_client_set_volume(c, std::strtof(a[1].c_str(), nullptr));
  if (verb == "seek" && a.size() == 2) return zelcast_client_set_progress(c, std::atoll(a[1].c_str()));
  if (verb == "seekms" && a.size() == 2) return zelcast_client_seek_ms(c, std::atoll(a[1].c_str()));
  if (verb == "delay" && a.size() == 2)
    return zelcast_client_set_playout_delay_ms(c, static_cast<uint32_t>(std::atol(a[1].c_str())));
  if (verb == "source-result") {
    std::printf("source-result %u\n", zelcast_client_get_source_result(c));
    return 0;
  }
  if (verb == "netbuf" && a.size() == 3)
    return zelcast_client_set_network_buffer(c, static_cast<uint32_t>(std::atol(a[1].c_str())),
                                             static_cast<uint32_t>(std::atol(a[2].c_str())));
  if (verb == "probe" && a.size() == 3)
    return probe(c, std::atof(a[1].c_str()), std::atof(a[2].c_str()) / 1000.0);
  if (verb == "sample" && a.size() == 3)
    return sample(c, std::atof(a[1].c_str()), std::atof(a[2].c_str()) / 1000.0);
  if (verb == "wait-end" && a.size() == 2)
    return wait_until(std::atof(a[1].c_str()), [] { return g_ended.load(); }) ? 0 : 1;
  if (verb == "wait-disconnect" && a.size() == 2)
    return wait_until(std::atof(a[1].c_str()), [c] { return zelcast_client_isconnected(c) == 0; }) ? 0 : 1;
  if (verb == "wait-event" && a.size() == 3) {
    uint32_t code = static_cast<uint32_t>(std::atoi(a[1].c_str()));
    return wait_until(std::atof(a[2].c_str()), [code] { return seen_event(code); }) ? 0 : 1;
  }
  if (verb == "track" && a.size() >= 2) {
    a.resize(4);
    return zelcast_client_set_track_info(c, a[1].c_str(), a[2].c_str(), a[3].c_str());
  }
  if (verb == "artwork" && a.size() == 2) {
    std::ifstream f(a[1], std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    std::string bytes = s.str();
    return zelcast_client_set_cover_artwork(c, reinterpret_cast<const uint8_t *>(bytes.data()),
                                            static_cast<uint32_t>(bytes.size()));
  }
  std::fprintf(stderr, "unknown command %s\n", command.c_str());
  return 99;
}

} // namespace

int main(int argc, char **argv) {
  int i = 1;
  int alac = 1, encrypt = 0;
  const char *password = nullptr;
  bool by_scan = false;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    if (!std::strcmp(argv[i], "--pcm"))
      alac = 0;
    else if (!std::strcmp(argv[i], "--alac"))
      alac = 1;
    else if (!std::strcmp(argv[i], "--password") && i + 1 < argc)
      password = argv[++i];
    else if (!std::strcmp(argv[i], "--scan"))
      by_scan = true;
    else if (!std::strcmp(argv[i], "--sleep-in-volume") && i + 1 < argc)
      g_sleep_in_volume = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--encrypt") && i + 1 < argc) {
      encrypt = 1;
      std::ifstream f(argv[++i]);
      std::stringstream s;
      s << f.rdbuf();
      zelcast_set_key_text(s.str().c_str());
    }
  }
  if (argc - i < 2) {
    std::fprintf(stderr,
                 "usage: zelcast-e2e-driver [--alac|--pcm] [--encrypt KEYFILE] HOST PORT COMMAND...\n");
    return 2;
  }
  const char *host = argv[i];
  uint16_t port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
  zelcast_client *c = zelcast_client_new();
  if (!c) return 1;
  zelcast_client_set_event_listener(c, on_event, nullptr);
  zelcast_client_set_encode(c, alac);
  zelcast_client_set_encrypt(c, encrypt);
  if (password) zelcast_client_set_password(c, password);
  uint32_t r = 1;
  if (by_scan) {
    zelcast_speaker_info *list = nullptr;
    uint32_t count = 0;
    for (int tries = 0; tries < 5 && r != 0; ++tries) {
      if (zelcast_scan(2000, &list, &count) != ZELCAST_OK) continue;
      for (uint32_t k = 0; k < count; ++k)
        if (!std::strcmp(list[k].address, host) && list[k].port == port) {
          r = zelcast_client_connect_speaker(c, &list[k], 5000);
          break;
        }
      zelcast_speaker_list_free(list, count);
    }
  } else {
    r = zelcast_client_connect(c, host, port, 5000);
  }
  std::printf("connect result %u\ndacp %u %s\n", r, zelcast_client_get_dacp_port(c),
              zelcast_client_get_dacp_id(c) ? zelcast_client_get_dacp_id(c) : "-");
  std::fflush(stdout);
  int code = r == 0 ? 0 : 1;
  for (int k = i + 2; k < argc && code == 0; ++k) {
    const long long t0 = mono_ns();
    r = run(c, argv[k]);
    const long long t1 = mono_ns();
    std::printf("at %s %lld %lld\n%s result %u\n", argv[k], t0, t1, argv[k], r);
    std::fflush(stdout);
    if (r != 0) code = 1;
  }
  zelcast_client_disconnect(c);
  zelcast_client_release(c);
  for (zelcast_stream *s : g_streams)
    zelcast_stream_drain(s); // a writer still waiting for room gives up
  for (std::thread &t : g_writers)
    t.join();
  for (zelcast_stream *s : g_streams)
    zelcast_stream_release(s);
  return code;
}
