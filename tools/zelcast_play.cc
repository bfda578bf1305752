// zelcast-play: plays a file or URL on a network speaker to its end, using
// only the public API of libzelcast.
#include <zelcast/zelcast.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "tools/zelcast_play_keys.h"

namespace {

constexpr uint16_t kDefaultPort = 5000;
constexpr uint32_t kConnectTimeoutMs = 5000;
// What the speaker still holds when the last packet has been sent: one
// second of sync delay, its latency and a margin.
constexpr auto kSpeakerLead = std::chrono::milliseconds(1600);

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_ended{false};
std::atomic<int> g_toggle_requests{0};
std::atomic<int> g_pause_requests{0};

void on_signal(int) {
  g_interrupted = true;
}

void usage(FILE *to) {
  std::fprintf(to,
               "usage: zelcast-play [--alac|--pcm] [--encrypt --key FILE] [--volume DB] [--start SECONDS]\n"
               "                    HOST[:PORT] FILE_OR_URL\n"
               "  --alac           send Apple Lossless frames (default)\n"
               "  --pcm            send 16-bit PCM\n"
               "  --encrypt        encrypt the audio; needs --key\n"
               "  --key FILE       PEM file of the speaker's RSA key (PKCS#1)\n"
               "  --volume DB      speaker volume, -30.0 to 0.0 (default -15.0; -144.0 mutes)\n"
               "  --start SECONDS  start this far into the source\n"
               "  HOST[:PORT]      the speaker's IPv4 address and RTSP port (default %u)\n",
               kDefaultPort);
  std::fputs(zelplay::now_playing_usage(), to);
}

const char *describe(uint32_t result) {
  switch (result) {
  case ZELCAST_OK: return "ok";
  case ZELCAST_ERR_FAILED: return "the speaker refused or did not answer";
  case ZELCAST_ERR_NO_SESSION: return "out of memory";
  case ZELCAST_ERR_TIMEOUT: return "the speaker did not answer in time";
  case ZELCAST_ERR_CONNECT: return "could not connect to the speaker";
  case ZELCAST_ERR_NOT_CONNECTED: return "not connected to the speaker";
  case ZELCAST_ERR_CONNECTED: return "already connected";
  case ZELCAST_ERR_OPEN_SOURCE: return "the source cannot be opened";
  case ZELCAST_ERR_BAD_SOURCE: return "the source has no usable audio";
  case ZELCAST_ERR_UNSUPPORTED: return "not supported";
  case ZELCAST_ERR_NO_MEMORY: return "out of memory for the audio reader";
  case ZELCAST_ERR_NOT_RECORDING: return "not streaming";
  case ZELCAST_ERR_AUTH: return "the speaker needs a password or refused it";
  case ZELCAST_ERR_TOO_LARGE: return "too large";
  default: return "unexpected error";
  }
}

void on_event(zelcast_client *, uint32_t event, const char *text1, const char *text2, void *) {
  // Library threads: record, print and leave the work to the main loop.
  switch (event) {
  case ZELCAST_EVENT_PREVIOUS: std::fprintf(stderr, "\nremote: previous item (from %s)\n", text2); break;
  case ZELCAST_EVENT_NEXT: std::fprintf(stderr, "\nremote: next item (from %s)\n", text2); break;
  case ZELCAST_EVENT_PAUSE:
    std::fprintf(stderr, "\nremote: pause (from %s)\n", text2);
    ++g_pause_requests;
    break;
  case ZELCAST_EVENT_PLAYPAUSE:
    std::fprintf(stderr, "\nremote: play/pause (from %s)\n", text2);
    ++g_toggle_requests;
    break;
  case ZELCAST_EVENT_STOPPED: g_ended = true; break;
  case ZELCAST_EVENT_VOLUME: std::fprintf(stderr, "\nremote: volume %s (from %s)\n", text1, text2); break;
  default: break;
  }
}

bool parse_target(const std::string &arg, std::string &host, uint16_t &port) {
  size_t colon = arg.rfind(':');
  host = arg.substr(0, colon);
  port = kDefaultPort;
  if (colon == std::string::npos) return !host.empty();
  char *end = nullptr;
  unsigned long p = std::strtoul(arg.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || p == 0 || p > 65535) return false;
  port = static_cast<uint16_t>(p);
  return !host.empty();
}

bool read_file(const std::string &path, std::string &out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  out = s.str();
  return !out.empty();
}

std::string clock_text(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return buf;
}

struct Options {
  bool alac = true;
  bool encrypt = false;
  std::string key_file;
  float volume = -15.0f;
  int64_t start = 0;
  std::string host;
  uint16_t port = kDefaultPort;
  std::string source;
  zelplay::NowPlayingOptions now_playing;
};

// Returns 0 on success, 2 on a usage error (printed).
int parse_options(int argc, char **argv, Options &o) {
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    std::string a = argv[i];
    auto value = [&](const char *name) -> const char * {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zelcast-play: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "--alac") {
      o.alac = true;
    } else if (a == "--pcm") {
      o.alac = false;
    } else if (a == "--encrypt") {
      o.encrypt = true;
    } else if (a == "--key") {
      const char *v = value("--key");
      if (!v) return 2;
      o.key_file = v;
    } else if (a == "--volume") {
      const char *v = value("--volume");
      char *end = nullptr;
      if (!v || (o.volume = std::strtof(v, &end), *end != '\0')) {
        std::fprintf(stderr, "zelcast-play: --volume needs a number\n");
        return 2;
      }
    } else if (a == "--start") {
      const char *v = value("--start");
      char *end = nullptr;
      if (!v || (o.start = std::strtoll(v, &end, 10), *end != '\0') || o.start < 0) {
        std::fprintf(stderr, "zelcast-play: --start needs a whole number of seconds\n");
        return 2;
      }
    } else if (int taken = zelplay::parse_now_playing_option(argc, argv, i, o.now_playing); taken != 0) {
      if (taken < 0) return 2;
    } else if (a == "--help") {
      usage(stdout);
      std::exit(0);
    } else {
      std::fprintf(stderr, "zelcast-play: unknown option %s\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (argc - i != 2) {
    usage(stderr);
    return 2;
  }
  if (!parse_target(argv[i], o.host, o.port)) {
    std::fprintf(stderr, "zelcast-play: bad speaker address %s (HOST or HOST:PORT)\n", argv[i]);
    return 2;
  }
  o.source = argv[i + 1];
  zelplay::password_from_environment(o.now_playing);
  if (o.encrypt && o.key_file.empty()) {
    std::fprintf(stderr, "zelcast-play: --encrypt needs --key FILE\n");
    return 2;
  }
  return 0;
}

// Streams until the source ends (plus the speaker's lead), Ctrl-C or the
// loss of the connection. Returns the exit code.
int run(zelcast_client *client, const Options &o) {
  bool tty = isatty(STDERR_FILENO);
  bool paused = false;
  bool quit = false;
  float volume = o.volume;
  zelplay::RawTerminal terminal;
  std::string label = zelplay::track_label(client);
  if (!label.empty()) label += "  ";
  auto last_line = std::chrono::steady_clock::now();
  int64_t duration = zelcast_client_get_duration(client);
  while (!g_interrupted && !g_ended && !quit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    quit = !zelplay::handle_key(client, terminal.poll_key(), paused, volume);
    if (!zelcast_client_isconnected(client)) {
      std::fprintf(stderr, "\nzelcast-play: the connection to the speaker was lost\n");
      return 1;
    }
    bool toggle = g_toggle_requests.exchange(0) > 0;
    bool pause = g_pause_requests.exchange(0) > 0;
    if ((toggle && paused) || (!toggle && !pause)) {
      if (toggle) {
        zelcast_client_resume(client);
        paused = false;
      }
    } else if (!paused) {
      zelcast_client_pause(client);
      paused = true;
    }
    auto now = std::chrono::steady_clock::now();
    if (tty) {
      std::fprintf(stderr, "\r%s%s %s / %s   ", label.c_str(), paused ? "paused " : "playing",
                   clock_text(zelcast_client_get_progress(client)).c_str(), clock_text(duration).c_str());
    } else if (now - last_line >= std::chrono::seconds(10)) {
      std::fprintf(stderr, "%s%s / %s\n", label.c_str(),
                   clock_text(zelcast_client_get_progress(client)).c_str(), clock_text(duration).c_str());
      last_line = now;
    }
  }
  if (g_ended) {
    // Let the speaker play what it still holds before the stop flushes it.
    auto until = std::chrono::steady_clock::now() + kSpeakerLead;
    while (!g_interrupted && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (tty) std::fprintf(stderr, "\n");
  uint32_t r = zelcast_client_stop(client);
  if (r != ZELCAST_OK && r != ZELCAST_ERR_NOT_CONNECTED)
    std::fprintf(stderr, "zelcast-play: stop: %s\n", describe(r));
  if (g_interrupted) {
    std::fprintf(stderr, "zelcast-play: interrupted\n");
    return 130;
  }
  if (quit) {
    std::fprintf(stderr, "zelcast-play: stopped\n");
    return 0;
  }
  std::fprintf(stderr, "zelcast-play: played %s to its end\n", o.source.c_str());
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  Options o;
  if (int r = parse_options(argc, argv, o); r != 0) return r;
  if (o.encrypt) {
    std::string pem;
    if (!read_file(o.key_file, pem)) {
      std::fprintf(stderr, "zelcast-play: cannot read the key file %s: %s\n", o.key_file.c_str(),
                   std::strerror(errno));
      return 1;
    }
    zelcast_set_key_text(pem.c_str());
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);

  zelcast_client *client = zelcast_client_new();
  if (!client) {
    std::fprintf(stderr, "zelcast-play: cannot create the client (out of memory or sockets)\n");
    return 1;
  }
  zelcast_client_set_event_listener(client, on_event, nullptr);
  zelcast_client_set_encode(client, o.alac ? 1 : 0);
  zelcast_client_set_encrypt(client, o.encrypt ? 1 : 0);
  bool extras_ok = zelplay::apply_now_playing(client, o.now_playing);
  zelplay::wipe(o.now_playing);

  int code = 1;
  uint32_t r = ZELCAST_OK;
  if (!extras_ok) {
    // Printed already.
  } else if ((r = zelcast_client_connect(client, o.host.c_str(), o.port, kConnectTimeoutMs)) != ZELCAST_OK) {
    std::fprintf(stderr, "zelcast-play: connect to %s:%u: %s\n", o.host.c_str(), o.port, describe(r));
  } else if ((r = zelcast_client_play_audio(client, o.source.c_str(), o.start, o.volume)) != ZELCAST_OK) {
    std::fprintf(stderr, "zelcast-play: play %s: %s\n", o.source.c_str(),
                 r == ZELCAST_ERR_AUTH ? zelplay::auth_message(o.now_playing) : describe(r));
  } else {
    std::fprintf(stderr, "zelcast-play: streaming %s to %s:%u (%s%s)\n", o.source.c_str(), o.host.c_str(),
                 o.port, o.alac ? "ALAC" : "PCM", o.encrypt ? ", encrypted" : "");
    code = run(client, o);
  }
  zelcast_client_disconnect(client);
  zelcast_client_release(client);
  zelcast_set_key_text(nullptr);
  return code;
}
