// zelcast-play: plays a file or URL on a network speaker, or on several as
// one group, to its end, using only the public API of libzelcast.
#include "zelcast/zelcast.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tools/zelcast_play_discovery.h"
#include "tools/zelcast_play_keys.h"
#include "tools/zelcast_play_status.h"

namespace {

constexpr uint16_t kDefaultPort = 5000;
constexpr uint32_t kConnectTimeoutMs = 5000;
constexpr int kDefaultReconnectS = 30;
// What the speaker still holds when the last packet has been sent: one
// second of sync delay, its latency and a margin.
constexpr auto kSpeakerLead = std::chrono::milliseconds(1600);

using zelplay::clock_text;

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_signal{0}; // the signal that interrupted, for the exit code
zelplay::SourceEnd g_end;
// The volume a speaker's own control set (event 6), taken by the main loop
// so that the status line and the volume keys go on from it.
std::atomic<bool> g_speaker_volume_set{false};
std::atomic<float> g_speaker_volume{0.0f};
std::atomic<int> g_toggle_requests{0};
std::atomic<int> g_pause_requests{0};
std::atomic<bool> g_lost{false};
std::mutex g_lost_mutex;
std::string g_lost_reason;

// The wake-up channel: a pipe whose read end the waits below poll. The
// event listener and the signal handler write a byte to it after setting
// their flags, so a wait ends at once for them and the player sleeps
// otherwise (both ends are non-blocking: a full pipe already wakes).
int g_wake[2] = {-1, -1};

bool open_wakeup() {
  return pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) == 0;
}

// Async-signal-safe.
void wake() {
  int saved = errno;
  if (g_wake[1] >= 0) {
    ssize_t r = write(g_wake[1], "", 1);
    (void)r;
  }
  errno = saved;
}

// Waits until the wake-up channel is written, a key comes on `key_fd` (when
// not -1) or `timeout_ms` passes (-1: no limit), and empties the channel. A
// terminal that hangs up sets `key_fd` to -1, so it no longer ends waits.
void wait_for_wakeup(int &key_fd, int timeout_ms) {
  pollfd p[2] = {{g_wake[0], POLLIN, 0}, {key_fd, POLLIN, 0}};
  if (poll(p, key_fd >= 0 ? 2 : 1, timeout_ms) <= 0) return;
  if (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) key_fd = -1;
  char drain[64];
  while (p[0].revents & POLLIN && read(g_wake[0], drain, sizeof drain) > 0) {
  }
}

// Waits until `deadline` or an interrupt, whichever comes first.
void sleep_until(std::chrono::steady_clock::time_point deadline) {
  int no_keys = -1;
  for (auto now = std::chrono::steady_clock::now(); !g_interrupted && now < deadline;
       now = std::chrono::steady_clock::now()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    wait_for_wakeup(no_keys, static_cast<int>(left.count()));
  }
}

void on_signal(int signal) {
  g_signal = signal;
  g_interrupted = true;
  wake();
}

void usage(FILE *to) {
  std::fprintf(
      to,
      "usage: zelcast-play [--alac|--pcm] [--encrypt --key FILE] [--volume DB] [--start SECONDS]\n"
      "                    [--log LEVEL] [--reconnect SECONDS] [--timeout SECONDS]\n"
      "                    [--buffer SECONDS] [--stall-limit SECONDS] SPEAKER...\n"
      "                    FILE_OR_URL\n"
      "       zelcast-play --list [--timeout SECONDS]\n"
      "  --alac           send Apple Lossless frames (default)\n"
      "  --pcm            send 16-bit PCM\n"
      "  --encrypt        encrypt the audio; needs --key\n"
      "  --key FILE       PEM file of the speaker's RSA key (PKCS#1)\n"
      "  --volume DB      speaker volume, -30.0 to 0.0 (default -15.0; -144.0 mutes)\n"
      "  --start SECONDS  start this far into the source\n"
      "  FILE_OR_URL      - reads raw PCM from standard input: --format s16le|f32le (default\n"
      "                   s16le), --rate HZ (default 44100), --channels N (default 2)\n"
      "  --log LEVEL      library log lines on standard error: error, warning (default),\n"
      "                   info (connections and sessions) or debug\n"
      "  --list           list the speakers found on the network\n"
      "  --timeout SECONDS  how long to look for speakers (default 3)\n"
      "  --reconnect SECONDS\n"
      "                   after losing the speaker, try to reconnect this long (default %d; 0: do not)\n"
      "  --buffer SECONDS a URL is read this far ahead (0.5 to 60, default 5); when it runs\n"
      "                   dry, \"buffering\" is shown and silence plays until it has a second\n"
      "  --stall-limit SECONDS\n"
      "                   a URL that gives nothing this long fails (1 to 3600, default 30)\n"
      "  SPEAKER          a speaker's name as listed (any case, or a unique prefix), or\n"
      "                   HOST[:PORT]: its IPv4 address or host name and RTSP port (default %u)\n"
      "  SPEAKER...       several speakers (repeated, or separated by commas) play as one\n"
      "                   group, in step, each with the options above; pause, seek and the\n"
      "                   speakers' remote commands act on the group, the volume keys on\n"
      "                   every speaker. A speaker that cannot be reached is left out, one\n"
      "                   that goes away leaves the group and the others play on; both\n"
      "                   are named at the end. --reconnect is for one speaker only\n",
      kDefaultReconnectS, kDefaultPort);
  std::fputs(zelplay::now_playing_usage(), to);
  std::fputs("exit status:\n"
             "  0    played to its end on every speaker given, or stopped with q\n"
             "  1    nothing played, or the play ended for a fault (the speaker was lost, no\n"
             "       speaker of a group was left)\n"
             "  2    bad options\n"
             "  3    the source ended before its announced duration (a cut file, a read error)\n"
             "  4    a group played, but without some speakers given (left out or lost)\n"
             "  5    a network source failed: it gave nothing for its stall limit (30 s) or\n"
             "       its connection broke and it cannot be sought back\n"
             "  130  interrupted (Ctrl-C, SIGINT); 143 terminated (SIGTERM)\n",
             to);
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
  case ZELCAST_ERR_HOST_NOT_FOUND: return "no speaker or host of that name was found";
  case ZELCAST_ERR_ADDRESS_FAMILY: return "IPv6 addresses are not supported";
  case ZELCAST_ERR_PROTOCOL: return "the speaker's reply could not be used";
  case ZELCAST_ERR_INVALID_ARGUMENT: return "a value is out of range";
  case ZELCAST_ERR_ABORTED: return "interrupted";
  case ZELCAST_ERR_AUTH: return "the speaker needs a password or refused it";
  case ZELCAST_ERR_TOO_LARGE: return "too large";
  default: return zelcast_strerror(result);
  }
}

// A speaker's own volume control: the volume as text ("-12.500000"); NULL
// or no number leaves the one shown.
void take_speaker_volume(const char *text) {
  if (!text || !*text) return;
  char *end = nullptr;
  float db = std::strtof(text, &end);
  if (*end != '\0') return;
  g_speaker_volume = db;
  g_speaker_volume_set = true;
}

std::atomic<bool> g_buffering{false};

// Prints a network source's buffering events and keeps the state for the
// status line.
void note_buffering(uint32_t event, const char *text1, const char *text2) {
  const std::string line = zelplay::buffering_line(event, text1, text2);
  if (line.empty()) return;
  if (event == ZELCAST_EVENT_BUFFERING_STARTED) g_buffering = true;
  if (event == ZELCAST_EVENT_BUFFERING_ENDED) g_buffering = false;
  std::fprintf(stderr, "\nzelcast-play: %s\n", line.c_str());
}

void on_event(zelcast_client *, uint32_t event, const char *text1, const char *text2, void *) {
  // Library threads: record, print and leave the work to the main loop.
  if (g_end.take(event, text1, text2)) {
    wake();
    return;
  }
  note_buffering(event, text1, text2);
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
  case ZELCAST_EVENT_VOLUME:
    std::fprintf(stderr, "\nremote: volume %s (from %s)\n", text1, text2);
    take_speaker_volume(text1);
    break;
  case ZELCAST_EVENT_CONNECTION_LOST: {
    std::lock_guard lock(g_lost_mutex);
    g_lost_reason = text1 ? text1 : "unknown";
    g_lost = true;
    break;
  }
  case ZELCAST_EVENT_SPEAKER_MOVED:
    std::fprintf(stderr, "zelcast-play: speaker \"%s\" found at %s\n", text2 ? text2 : "",
                 text1 ? text1 : "");
    break;
  default: break;
  }
  wake();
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

struct Options {
  bool alac = true;
  bool encrypt = false;
  std::string key_file;
  float volume = -15.0f;
  int64_t start = 0;
  uint32_t log_level = ZELCAST_LOG_WARNING;
  int reconnect_s = kDefaultReconnectS;
  uint32_t buffer_ms = 0, stall_limit_ms = 0; // a network source's read-ahead; 0: the library's defaults
  std::string host;
  uint16_t port = kDefaultPort;
  std::string source;
  bool list = false;
  double timeout = 3.0;
  std::string target;               // SPEAKER as given
  std::vector<std::string> targets; // every SPEAKER, commas split
  zelcast_speaker_info found{}; // one speaker found by name (its name empty otherwise)
  bool codec_chosen = false;
  zelplay::NowPlayingOptions now_playing;
  // The raw PCM that "-" reads from standard input.
  uint32_t pcm_format = ZELCAST_PCM_S16;
  uint32_t pcm_rate = 44100;
  uint32_t pcm_channels = 2;
};

// "-" as the source: raw PCM from standard input, written to a stream by a
// thread of its own; at the end of the input the stream drains, and the
// stream's end is the source's.
class StdinSource {
public:
  // False (printed) when the stream cannot be made.
  bool start(const Options &o) {
    if (uint32_t r = zelcast_stream_new(o.pcm_format, o.pcm_rate, o.pcm_channels, 0, &stream_);
        r != ZELCAST_OK) {
      std::fprintf(stderr, "zelcast-play: raw PCM from standard input: %s\n", zelcast_strerror(r));
      return false;
    }
    frame_bytes_ = (o.pcm_format == ZELCAST_PCM_S16 ? 2 : 4) * o.pcm_channels;
    thread_ = std::thread([this] { pump(); });
    return true;
  }
  zelcast_stream *stream() const { return stream_; }
  ~StdinSource() {
    stop_ = true;
    if (stream_) zelcast_stream_drain(stream_); // a write waiting for room returns
    if (thread_.joinable()) thread_.join();
    zelcast_stream_release(stream_);
  }

private:
  void pump() {
    std::vector<uint8_t> buf(65536);
    size_t held = 0;
    while (!stop_) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(STDIN_FILENO, buf.data() + held, buf.size() - held);
      if (n <= 0 && !(n < 0 && errno == EINTR)) break;
      held += n > 0 ? static_cast<size_t>(n) : 0;
      const size_t frames = held / frame_bytes_;
      for (size_t at = 0; at < frames && !stop_;) {
        uint32_t taken = 0;
        if (zelcast_stream_write(stream_, buf.data() + at * frame_bytes_, static_cast<uint32_t>(frames - at),
                                 200, &taken) != ZELCAST_OK)
          return;
        at += taken;
      }
      const size_t used = frames * frame_bytes_;
      std::memmove(buf.data(), buf.data() + used, held - used);
      held -= used;
    }
    zelcast_stream_drain(stream_);
  }
  zelcast_stream *stream_ = nullptr;
  uint32_t frame_bytes_ = 4;
  std::atomic<bool> stop_{false};
  std::thread thread_;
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
      o.alac = o.codec_chosen = true;
    } else if (a == "--pcm") {
      o.alac = false;
      o.codec_chosen = true;
    } else if (a == "--list") {
      o.list = true;
    } else if (a == "--timeout") {
      const char *v = value("--timeout");
      char *end = nullptr;
      if (!v || (o.timeout = std::strtod(v, &end), *end != '\0') || o.timeout < 0) {
        std::fprintf(stderr, "zelcast-play: --timeout needs a number of seconds\n");
        return 2;
      }
    } else if (a == "--encrypt") {
      o.encrypt = true;
    } else if (a == "--key") {
      const char *v = value("--key");
      if (!v) return 2;
      o.key_file = v;
    } else if (a == "--volume") {
      const char *v = value("--volume");
      char *end = nullptr;
      if (!v || (o.volume = std::strtof(v, &end), *end != '\0' || *v == '\0')) {
        std::fprintf(stderr, "zelcast-play: --volume needs a number\n");
        return 2;
      }
      if (o.volume != -144.0f && !(o.volume >= -30.0f && o.volume <= 0.0f)) {
        std::fprintf(stderr, "zelcast-play: --volume must be from -30.0 to 0.0, or -144.0 (mute)\n");
        return 2;
      }
    } else if (a == "--start") {
      const char *v = value("--start");
      char *end = nullptr;
      if (!v || (o.start = std::strtoll(v, &end, 10), *end != '\0') || o.start < 0) {
        std::fprintf(stderr, "zelcast-play: --start needs a whole number of seconds\n");
        return 2;
      }
    } else if (a == "--format") {
      const char *v = value("--format");
      if (!v) return 2;
      if (std::strcmp(v, "s16le") == 0) {
        o.pcm_format = ZELCAST_PCM_S16;
      } else if (std::strcmp(v, "f32le") == 0) {
        o.pcm_format = ZELCAST_PCM_F32;
      } else {
        std::fprintf(stderr, "zelcast-play: --format needs s16le or f32le\n");
        return 2;
      }
    } else if (a == "--rate" || a == "--channels") {
      const char *v = value(a.c_str());
      char *end = nullptr;
      const long n = v ? std::strtol(v, &end, 10) : 0;
      if (!v || *end != '\0' || n <= 0 || n > 192000) {
        std::fprintf(stderr, "zelcast-play: %s needs a whole number\n", a.c_str());
        return 2;
      }
      (a == "--rate" ? o.pcm_rate : o.pcm_channels) = static_cast<uint32_t>(n);
    } else if (a == "--log") {
      const char *v = value("--log");
      const std::string level = v ? v : "";
      if (level == "error" || level == "warning" || level == "info" || level == "debug") {
        o.log_level = level == "error"     ? ZELCAST_LOG_ERROR
                      : level == "warning" ? ZELCAST_LOG_WARNING
                      : level == "info"    ? ZELCAST_LOG_INFO
                                           : ZELCAST_LOG_DEBUG;
      } else {
        std::fprintf(stderr, "zelcast-play: --log needs error, warning, info or debug\n");
        return 2;
      }
    } else if (a == "--reconnect") {
      const char *v = value("--reconnect");
      char *end = nullptr;
      long n = v ? std::strtol(v, &end, 10) : -1;
      if (!v || *end != '\0' || *v == '\0' || n < 0 || n > 86400) {
        std::fprintf(stderr, "zelcast-play: --reconnect needs whole seconds from 0 to 86400\n");
        return 2;
      }
      o.reconnect_s = static_cast<int>(n);
    } else if (a == "--buffer" || a == "--stall-limit") {
      const char *v = value(a.c_str());
      char *end = nullptr;
      double n = v ? std::strtod(v, &end) : -1;
      const double least = a == "--buffer" ? 0.5 : 1.0, most = a == "--buffer" ? 60.0 : 3600.0;
      if (!v || *end != '\0' || *v == '\0' || !(n >= least && n <= most)) {
        std::fprintf(stderr, "zelcast-play: %s needs seconds from %g to %g\n", a.c_str(), least, most);
        return 2;
      }
      (a == "--buffer" ? o.buffer_ms : o.stall_limit_ms) = static_cast<uint32_t>(n * 1000 + 0.5);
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
  if (o.list && argc == i) return 0;
  if (argc - i < 2) {
    usage(stderr);
    return 2;
  }
  for (; i < argc - 1; ++i) {
    std::string list = argv[i];
    for (size_t from = 0; from <= list.size();) {
      size_t comma = std::min(list.find(',', from), list.size());
      std::string one = list.substr(from, comma - from);
      if (!parse_target(one, o.host, o.port)) {
        std::fprintf(stderr, "zelcast-play: bad speaker address %s (HOST or HOST:PORT)\n",
                     one.empty() ? list.c_str() : one.c_str());
        return 2;
      }
      o.targets.push_back(one);
      from = comma + 1;
    }
  }
  // One speaker: o.host and o.port are its, as parsed last.
  o.target = o.targets.front();
  o.source = argv[i];
  zelplay::password_from_environment(o.now_playing);
  if (o.encrypt && o.key_file.empty()) {
    std::fprintf(stderr, "zelcast-play: --encrypt needs --key FILE\n");
    return 2;
  }
  return 0;
}

// After a loss: tries to resume once a second for the configured time.
// True when streaming goes on.
bool reconnect(zelcast_client *client, const Options &o) {
  std::string reason;
  {
    std::lock_guard lock(g_lost_mutex);
    reason = g_lost_reason.empty() ? "connection closed" : g_lost_reason;
  }
  g_lost = false;
  std::fprintf(stderr, "\nzelcast-play: the connection to the speaker was lost (%s)\n", reason.c_str());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.reconnect_s);
  for (int attempt = 1; !g_interrupted && std::chrono::steady_clock::now() < until; ++attempt) {
    // A speaker found by name is looked for again by the library's resume,
    // which follows it to a new address.
    if (o.found.name[0])
      std::fprintf(stderr, "zelcast-play: reconnecting to \"%s\" (attempt %d)\n", o.found.name, attempt);
    else
      std::fprintf(stderr, "zelcast-play: reconnecting to %s:%u (attempt %d)\n", o.host.c_str(), o.port,
                   attempt);
    uint32_t r = zelcast_client_resume(client);
    if (r == ZELCAST_OK) {
      char address[16] = "";
      uint16_t port = 0;
      zelcast_client_get_speaker_address(client, address, sizeof address, &port);
      std::fprintf(stderr, "zelcast-play: reconnected to %s:%u, playing on from %s\n", address, port,
                   clock_text(zelcast_client_get_progress(client)).c_str());
      return true;
    }
    std::fprintf(stderr, "zelcast-play: reconnect: %s\n", describe(r));
    sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }
  if (!g_interrupted) std::fprintf(stderr, "zelcast-play: gave up reconnecting after %d s\n", o.reconnect_s);
  return false;
}

// How long the main loop may sleep before its status line is due: once a
// second while a terminal shows it, every ten seconds as a line of its own
// otherwise.
int ms_until_status(bool tty, std::chrono::steady_clock::time_point last_line) {
  auto due = last_line + (tty ? std::chrono::seconds(1) : std::chrono::seconds(10));
  auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// The terminal's width, or 0 when it does not say.
size_t terminal_columns() {
  winsize w{};
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 ? w.ws_col : 0;
}

// Redraws the status line on a terminal; otherwise writes a progress line
// every ten seconds.
void show_status(bool tty, const zelplay::Status &status, std::chrono::steady_clock::time_point &last_line) {
  auto now = std::chrono::steady_clock::now();
  if (tty) {
    // Erasing to the end of the line clears what a longer line left.
    std::fprintf(stderr, "\r%s\x1b[K", zelplay::status_line(status, terminal_columns()).c_str());
    last_line = now;
  } else if (now - last_line >= std::chrono::seconds(10)) {
    std::fprintf(stderr, "%s\n", zelplay::progress_line(status).c_str());
    last_line = now;
  }
}

// The signal that interrupted the player; 0 for none.
int interrupting_signal() {
  if (!g_interrupted) return 0;
  int signal = g_signal;
  return signal != 0 ? signal : SIGINT;
}

// The ending as far as the source and the signals tell it.
zelplay::Ending ending_of(const zelplay::SourceEnd &end, const Options &o) {
  zelplay::Ending e;
  e.source = o.source;
  e.signal = interrupting_signal();
  e.ended = end.ended();
  e.early = end.early();
  e.source_failure = end.failure();
  e.reached_ms = end.reached_ms();
  e.duration_ms = end.duration_ms();
  return e;
}

// Streams until the source ends (plus the speaker's lead), Ctrl-C or the
// loss of the connection for good. Returns the exit code. Between its
// rounds it sleeps until an event, a key or its status line is due.
int run(zelcast_client *client, const Options &o) {
  bool tty = isatty(STDERR_FILENO);
  bool paused = false;
  bool quit = false;
  float volume = o.volume;
  zelplay::RawTerminal terminal;
  int key_fd = terminal.active() ? STDIN_FILENO : -1;
  zelplay::Status status;
  status.label = zelplay::track_label(client);
  status.duration_s = zelcast_client_get_duration(client);
  auto last_line = std::chrono::steady_clock::now();
  while (!g_interrupted && !g_end.ended() && !quit) {
    // Every key that has come: a wait ends only for new input.
    for (zelplay::Key key; !quit && (key = terminal.poll_key()) != zelplay::Key::none;)
      quit = !zelplay::handle_key(client, key, paused, volume);
    if (quit) break;
    if (g_lost || !zelcast_client_isconnected(client)) {
      if (!reconnect(client, o)) return g_interrupted ? zelplay::exit_for_signal(interrupting_signal()) : 1;
      paused = false;
      continue;
    }
    if (g_speaker_volume_set.exchange(false)) volume = g_speaker_volume;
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
    status.paused = paused;
    status.buffering = g_buffering;
    status.position_s = zelcast_client_get_progress(client);
    status.volume_db = volume;
    show_status(tty, status, last_line);
    if (g_interrupted || g_end.ended() || g_lost) continue;
    wait_for_wakeup(key_fd, ms_until_status(tty, last_line));
  }
  // Let the speaker play what it still holds before the stop flushes it.
  if (g_end.ended()) sleep_until(std::chrono::steady_clock::now() + kSpeakerLead);
  if (tty) std::fprintf(stderr, "\n");
  uint32_t r = zelcast_client_stop(client);
  if (r != ZELCAST_OK && r != ZELCAST_ERR_NOT_CONNECTED)
    std::fprintf(stderr, "zelcast-play: stop: %s\n", describe(r));
  zelplay::Ending e = ending_of(g_end, o);
  e.quit = quit;
  zelplay::Verdict v = zelplay::conclude(e);
  std::fputs(v.text.c_str(), stderr);
  return v.code;
}

// Reads the speaker's key file into the library's key setting. False
// (printed) when it cannot be read or is no RSA private key.
bool load_key(const std::string &key_file) {
  std::string pem;
  if (!read_file(key_file, pem)) {
    std::fprintf(stderr, "zelcast-play: cannot read the key file %s: %s\n", key_file.c_str(),
                 std::strerror(errno));
    return false;
  }
  if (pem.find("-----BEGIN RSA PRIVATE KEY-----") == std::string::npos) {
    std::fprintf(stderr, "zelcast-play: %s is not an RSA private key (PEM, PKCS#1)\n", key_file.c_str());
    return false;
  }
  zelcast_set_key_text(pem.c_str());
  return true;
}

// The wake-up pipe and the signals that write it. False (printed): no pipe.
bool start_waking() {
  if (!open_wakeup()) {
    std::fprintf(stderr, "zelcast-play: cannot make a pipe: %s\n", std::strerror(errno));
    return false;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}

// --- several speakers: one group --------------------------------------------

struct Speaker {
  zelcast_client *client = nullptr;
  std::string name; // as given
  std::string host;
  uint16_t port = kDefaultPort;
  bool in_group = false;
};

zelplay::SourceEnd g_group_end;
std::mutex g_left_mutex;
std::vector<std::pair<zelcast_client *, std::string>> g_left; // (member, reason), not yet reported

// A member's own events: the speakers' remote commands and volume, as for one
// speaker; its end and its loss come as the group's events instead.
void on_member_event(zelcast_client *client, uint32_t event, const char *text1, const char *text2,
                     void *data) {
  if (event != ZELCAST_EVENT_STOPPED && event != ZELCAST_EVENT_SOURCE_ENDED_EARLY &&
      event != ZELCAST_EVENT_CONNECTION_LOST)
    on_event(client, event, text1, text2, data);
}

void on_group_event(zelcast_group *, zelcast_client *member, uint32_t event, const char *text1,
                    const char *text2, void *) {
  g_group_end.take(event, text1, text2);
  note_buffering(event, text1, text2);
  if (event == ZELCAST_EVENT_GROUP_MEMBER_LEFT) {
    std::lock_guard lock(g_left_mutex);
    g_left.emplace_back(member, text1 && *text1 ? text1 : "unknown");
  }
  wake();
}

// Makes a client for each target with the options (names looked up as for
// one speaker) and connects it; one that fails is reported and left out, and
// added to `missing`.
std::vector<Speaker> connect_speakers(const Options &o, std::vector<zelplay::Missing> &missing) {
  std::vector<Speaker> out;
  for (const std::string &target : o.targets) {
    if (g_interrupted) break;
    Speaker s;
    s.name = target;
    bool alac = o.alac, encrypt = o.encrypt;
    parse_target(target, s.host, s.port);
    if (zelcast_play::use_speaker_name(target, o.timeout, o.codec_chosen, !o.key_file.empty(), s.host, s.port,
                                       alac, encrypt) != 0) {
      missing.push_back({target, "cannot be played to"}); // printed
      continue;
    }
    s.client = zelcast_client_new();
    if (!s.client) {
      std::fprintf(stderr, "zelcast-play: cannot create a client for %s (out of memory or sockets)\n",
                   target.c_str());
      missing.push_back({target, "no client"});
      continue;
    }
    zelcast_client_set_event_listener(s.client, on_member_event, nullptr);
    zelcast_client_set_encode(s.client, alac ? 1 : 0);
    zelcast_client_set_encrypt(s.client, encrypt ? 1 : 0);
    if (!zelplay::apply_now_playing(s.client, o.now_playing)) { // printed
      zelcast_client_release(s.client);
      missing.push_back({target, "the artwork could not be used"});
      continue;
    }
    uint32_t r = zelcast_client_connect(s.client, s.host.c_str(), s.port, kConnectTimeoutMs);
    if (r != ZELCAST_OK) {
      const char *why = r == ZELCAST_ERR_AUTH ? zelplay::auth_message(o.now_playing) : describe(r);
      std::fprintf(stderr, "zelcast-play: connect to %s:%u: %s; left out\n", s.host.c_str(), s.port, why);
      zelcast_client_release(s.client);
      missing.push_back({target, why});
      continue;
    }
    out.push_back(std::move(s));
  }
  return out;
}

Speaker *speaker_of(std::vector<Speaker> &speakers, const zelcast_client *client) {
  for (Speaker &s : speakers)
    if (s.client == client) return &s;
  return nullptr;
}

// Reports the members that left since the last call and adds them to
// `missing`.
void report_left(std::vector<Speaker> &speakers, std::vector<zelplay::Missing> &missing) {
  std::vector<std::pair<zelcast_client *, std::string>> left;
  {
    std::lock_guard lock(g_left_mutex);
    left.swap(g_left);
  }
  for (auto &[client, reason] : left) {
    Speaker *s = speaker_of(speakers, client);
    std::fprintf(stderr, "\nzelcast-play: speaker %s left: %s\n", s ? s->name.c_str() : "?", reason.c_str());
    if (s) s->in_group = false;
    missing.push_back({s ? s->name : "?", "left: " + reason});
  }
}

size_t members_left(const std::vector<Speaker> &speakers) {
  size_t n = 0;
  for (const Speaker &s : speakers)
    n += s.in_group ? 1 : 0;
  return n;
}

// One key for the group: pause and seek move the group, the volume keys
// every speaker. False for q.
bool handle_group_key(zelcast_group *group, const std::vector<Speaker> &speakers, zelplay::Key key,
                      bool &paused, float &volume) {
  using zelplay::Key;
  switch (key) {
  case Key::none: return true;
  case Key::quit: return false;
  case Key::toggle_pause:
    paused ? zelcast_group_resume(group) : zelcast_group_pause(group);
    paused = !paused;
    return true;
  case Key::back:
  case Key::forward: {
    int64_t target =
        std::max<int64_t>(0, zelcast_group_get_progress(group) + (key == Key::forward ? 10 : -10));
    int64_t duration = zelcast_group_get_duration(group);
    if (duration > 0) target = std::min(target, duration);
    zelcast_group_set_progress(group, target);
    return true;
  }
  case Key::louder:
  case Key::quieter:
    volume = std::clamp(volume + (key == Key::louder ? 2.0f : -2.0f), -30.0f, 0.0f);
    for (const Speaker &s : speakers)
      if (s.in_group) zelcast_client_set_volume(s.client, volume);
    return true;
  }
  return true;
}

// The label of what the group plays, as its first member shows it.
std::string group_label(const std::vector<Speaker> &speakers) {
  for (const Speaker &s : speakers)
    if (s.in_group) return zelplay::track_label(s.client);
  return "";
}

// Plays to the group until the source ends, Ctrl-C, q, or no member is
// left. Members that leave are added to `missing`. Returns how it ended.
zelplay::Ending run_group(zelcast_group *group, std::vector<Speaker> &speakers,
                          std::vector<zelplay::Missing> &missing, const Options &o) {
  bool tty = isatty(STDERR_FILENO);
  bool paused = false, quit = false, none_left = false;
  float volume = o.volume;
  zelplay::RawTerminal terminal;
  int key_fd = terminal.active() ? STDIN_FILENO : -1;
  auto last_line = std::chrono::steady_clock::now();
  zelplay::Status status;
  status.label = group_label(speakers);
  status.duration_s = zelcast_group_get_duration(group);
  while (!g_interrupted && !g_group_end.ended() && !quit) {
    for (zelplay::Key key; !quit && (key = terminal.poll_key()) != zelplay::Key::none;)
      quit = !handle_group_key(group, speakers, key, paused, volume);
    if (quit) break;
    report_left(speakers, missing);
    if (members_left(speakers) == 0) {
      std::fprintf(stderr, "zelcast-play: no speaker is left\n");
      none_left = true;
      break;
    }
    // One speaker's own volume is that speaker's: the keys keep setting every
    // speaker to the group's volume.
    g_speaker_volume_set = false;
    // A remote command from any speaker acts on the group.
    bool toggle = g_toggle_requests.exchange(0) > 0;
    bool pause = g_pause_requests.exchange(0) > 0;
    if (toggle && paused) {
      zelcast_group_resume(group);
      paused = false;
    } else if ((toggle || pause) && !paused) {
      zelcast_group_pause(group);
      paused = true;
    }
    status.paused = paused;
    status.buffering = g_buffering;
    status.position_s = zelcast_group_get_progress(group);
    status.volume_db = volume;
    status.speakers = members_left(speakers);
    show_status(tty, status, last_line);
    if (g_interrupted || g_group_end.ended()) continue;
    wait_for_wakeup(key_fd, ms_until_status(tty, last_line));
  }
  if (g_group_end.ended()) sleep_until(std::chrono::steady_clock::now() + kSpeakerLead);
  if (tty) std::fprintf(stderr, "\n");
  report_left(speakers, missing);
  zelcast_group_stop(group);
  zelplay::Ending e = ending_of(g_group_end, o);
  e.quit = quit;
  e.failed = none_left;
  return e;
}

// Several speakers: one client each, one group, played as one. Exit code.
// The group's source: a file or URL, or the PCM of standard input.
uint32_t play_group_source(zelcast_group *group, const Options &o, StdinSource &in) {
  if (o.source != "-") return zelcast_group_play_audio(group, o.source.c_str(), o.start, o.volume);
  return in.start(o) ? zelcast_group_play_stream(group, in.stream(), o.volume) : uint32_t{ZELCAST_ERR_FAILED};
}

int play_group(Options &o) {
  if (o.encrypt && !load_key(o.key_file)) return zelplay::kExitFailed;
  if (!start_waking()) return zelplay::kExitFailed;
  std::vector<zelplay::Missing> missing;
  std::vector<Speaker> speakers = connect_speakers(o, missing);
  zelplay::wipe(o.now_playing);
  zelcast_group *group = speakers.empty() ? nullptr : zelcast_group_new();
  if (group) zelcast_group_set_network_buffer(group, o.buffer_ms, o.stall_limit_ms);
  StdinSource stdin_source;
  if (!speakers.empty() && !group)
    std::fprintf(stderr, "zelcast-play: cannot create the group (out of memory)\n");
  if (group) {
    zelcast_group_set_event_listener(group, on_group_event, nullptr);
    for (Speaker &s : speakers) {
      uint32_t r = zelcast_group_add(group, s.client);
      s.in_group = r == ZELCAST_OK;
      if (r != ZELCAST_OK) {
        std::fprintf(stderr, "zelcast-play: %s: %s; left out\n", s.name.c_str(), describe(r));
        missing.push_back({s.name, describe(r)});
      }
    }
  }
  zelplay::Ending e = ending_of(g_group_end, o);
  e.group = true;
  e.failed = true;
  if (g_interrupted) {
    // Said by the verdict.
  } else if (members_left(speakers) == 0) {
    std::fprintf(stderr, "zelcast-play: no speaker could be played to\n");
  } else if (uint32_t r = play_group_source(group, o, stdin_source); r != ZELCAST_OK) {
    if (!g_interrupted) std::fprintf(stderr, "zelcast-play: play %s: %s\n", o.source.c_str(), describe(r));
  } else {
    std::string names;
    for (const Speaker &s : speakers)
      if (s.in_group) names += (names.empty() ? "" : ", ") + s.host + ":" + std::to_string(s.port);
    std::fprintf(stderr, "zelcast-play: streaming %s to %zu speakers (%s)\n", o.source.c_str(),
                 members_left(speakers), names.c_str());
    e = run_group(group, speakers, missing, o);
    e.group = true;
  }
  e.signal = interrupting_signal();
  e.speakers = members_left(speakers);
  e.missing = missing;
  zelplay::Verdict v = zelplay::conclude(e);
  std::fputs(v.text.c_str(), stderr);
  if (group) zelcast_group_release(group);
  for (Speaker &s : speakers) {
    zelcast_client_disconnect(s.client);
    zelcast_client_release(s.client);
  }
  zelcast_set_key_text(nullptr);
  return v.code;
}

// Our own progress lines must not hold up the player when standard error is
// a pipe that nobody reads: a pipe is reopened without waiting (a description
// of its own, so whoever shares the pipe keeps its flags), and lines that do
// not fit are lost.
void stderr_without_waiting() {
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  int fd = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  dup2(fd, STDERR_FILENO);
  close(fd);
}

} // namespace

int main(int argc, char **argv) {
  Options o;
  if (int r = parse_options(argc, argv, o); r != 0) return r;
  stderr_without_waiting();
  zelcast_set_log_listener(nullptr, nullptr, o.log_level);
  if (o.list) return zelcast_play::list_speakers(o.timeout);
  if (o.targets.size() > 1) return play_group(o);
  if (int r = zelcast_play::use_speaker_name(o.target, o.timeout, o.codec_chosen, !o.key_file.empty(), o.host,
                                             o.port, o.alac, o.encrypt, &o.found);
      r != 0)
    return r;
  if (o.encrypt && !load_key(o.key_file)) return 1;
  if (!start_waking()) return 1;

  zelcast_client *client = zelcast_client_new();
  if (!client) {
    std::fprintf(stderr, "zelcast-play: cannot create the client (out of memory or sockets)\n");
    return 1;
  }
  zelcast_client_set_event_listener(client, on_event, nullptr);
  zelcast_client_set_encode(client, o.alac ? 1 : 0);
  zelcast_client_set_encrypt(client, o.encrypt ? 1 : 0);
  zelcast_client_set_network_buffer(client, o.buffer_ms, o.stall_limit_ms);
  bool extras_ok = zelplay::apply_now_playing(client, o.now_playing);
  zelplay::wipe(o.now_playing);

  int code = 1;
  // Ctrl-C while the play still waits (for the speaker or the source) ends
  // it: a disconnect from another thread cuts the wait short.
  std::atomic<bool> starting{true};
  std::thread interrupter([&] {
    int no_keys = -1;
    while (starting) {
      if (g_interrupted) {
        zelcast_client_disconnect(client);
        return;
      }
      wait_for_wakeup(no_keys, -1);
    }
  });
  uint32_t r = ZELCAST_OK;
  if (extras_ok && o.found.name[0])
    r = zelcast_client_connect_speaker(client, &o.found, kConnectTimeoutMs);
  else if (extras_ok)
    r = zelcast_client_connect(client, o.host.c_str(), o.port, kConnectTimeoutMs);
  bool connected = extras_ok && r == ZELCAST_OK;
  StdinSource stdin_source;
  if (connected && o.source == "-")
    r = stdin_source.start(o) ? zelcast_client_play_stream(client, stdin_source.stream(), o.volume)
                              : uint32_t{ZELCAST_ERR_FAILED};
  else if (connected)
    r = zelcast_client_play_audio(client, o.source.c_str(), o.start, o.volume);
  starting = false;
  wake();
  interrupter.join();
  if (r != ZELCAST_OK && g_interrupted) {
    zelplay::Ending e;
    e.signal = interrupting_signal();
    zelplay::Verdict v = zelplay::conclude(e);
    std::fputs(v.text.c_str(), stderr);
    code = v.code;
  } else if (!extras_ok) {
    // Printed already.
  } else if (!connected) {
    std::fprintf(stderr, "zelcast-play: connect to %s:%u: %s\n", o.host.c_str(), o.port,
                 r == ZELCAST_ERR_AUTH ? zelplay::auth_message(o.now_playing) : describe(r));
  } else if (r != ZELCAST_OK) {
    // A refused ANNOUNCE is how a speaker turns down a key it cannot use.
    bool key = r == ZELCAST_ERR_FAILED && o.encrypt;
    std::fprintf(stderr, "zelcast-play: play %s: %s\n", o.source.c_str(),
                 key                     ? "the speaker rejected the encryption key (or refused the stream)"
                 : r == ZELCAST_ERR_AUTH ? zelplay::auth_message(o.now_playing)
                                         : describe(r));
  } else {
    // Where the library connected: a host name resolved, a found speaker as
    // announced.
    char address[16] = "";
    uint16_t port = o.port;
    if (zelcast_client_get_speaker_address(client, address, sizeof address, &port) != ZELCAST_OK)
      std::snprintf(address, sizeof address, "%s", o.host.c_str());
    if (o.host != address)
      std::fprintf(stderr, "zelcast-play: streaming %s to %s at %s:%u (%s%s)\n", o.source.c_str(), o.host.c_str(),
                   address, port, o.alac ? "ALAC" : "PCM", o.encrypt ? ", encrypted" : "");
    else
      std::fprintf(stderr, "zelcast-play: streaming %s to %s:%u (%s%s)\n", o.source.c_str(), address, port,
                   o.alac ? "ALAC" : "PCM", o.encrypt ? ", encrypted" : "");
    code = run(client, o);
  }
  zelcast_client_disconnect(client);
  zelcast_client_release(client);
  zelcast_set_key_text(nullptr);
  return code;
}
