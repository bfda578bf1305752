// Discovery on the public API, for the end-to-end tests in a receiver's
// namespace:
//   zelcast-discovery-driver scan SECONDS      one JSON line per speaker found
//   zelcast-discovery-driver browse SECONDS    one JSON line per browse event
//   zelcast-discovery-driver remote [--no-announce] [--clients N] HOST PORT WAV
//       N clients (default 1) connect to HOST:PORT; the first plays WAV, the
//       others only connect. Prints "dacp INDEX PORT ID" for each, then
//       "playing", "event INDEX CODE TEXT1" for each remote-control event, and
//       ends when standard input closes.
#include <zelcast/zelcast.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs one of three modes chosen by main and reports on standard output for a test to read. Scan
// and browse turn each speaker into a JSON object through json(), which escapes its strings here;
// remote prints plain lines instead. Browse and remote get their events through callbacks while
// the main thread sleeps or waits on standard input. The exit code is 0 on success, 1 when a
// library call fails and 2 for bad arguments.
std::string json_text(const char *s) {
  std::string out = "\"";
  for (const char *p = s; *p; ++p) {
    // Unsigned, because where char is signed a UTF-8 byte such as 0xC3 would be negative, pass the
    // test for control characters and be escaped. This way it is copied as it stands.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += *p;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += *p;
    }
  }
  return out + "\"";
}

std::string json(const zelcast_speaker_info &s) {
  std::string txt = "[";
  for (uint32_t i = 0; i < s.txt_count; ++i)
    txt += (i ? "," : "") + json_text(s.txt[i]);
  txt += "]";
  char nums[256];
  std::snprintf(nums, sizeof nums,
                "\"port\":%u,\"codecs\":%u,\"encryption\":%u,\"password\":%d,\"sample_rate\":%u,"
                "\"sample_size\":%u,\"channels\":%u,\"metadata\":%u",
                s.port, s.codecs, s.encryption, s.password, s.sample_rate, s.sample_size, s.channels,
                s.metadata);
  // Both start at -1, so a value the call leaves unset shows up as -1 in the output.
  int encrypt = -1, alac = -1;
  uint32_t playable = zelcast_speaker_playable(&s, &encrypt, &alac);
  char play[96];
  std::snprintf(play, sizeof play, ",\"playable\":%u,\"encrypt\":%d,\"alac\":%d", playable, encrypt, alac);
  return "{\"name\":" + json_text(s.name) + ",\"instance\":" + json_text(s.instance) +
         ",\"device_id\":" + json_text(s.device_id) + ",\"address\":" + json_text(s.address) +
         ",\"host\":" + json_text(s.host) + ",\"model\":" + json_text(s.model) +
         ",\"transport\":" + json_text(s.transport) + "," + nums + play + ",\"txt\":" + txt + "}";
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int scan(double seconds) {
  zelcast_speaker_info *list = nullptr;
  uint32_t count = 0;
  // The library takes whole milliseconds: 1.5 seconds becomes 1500.
  uint32_t r = zelcast_scan(static_cast<uint32_t>(seconds * 1000), &list, &count);
  for (uint32_t i = 0; i < count; ++i)
    std::printf("%s\n", json(list[i]).c_str());
  // Freed only after printing, as json() reads the strings of the entries.
  zelcast_speaker_list_free(list, count);
  return r == ZELCAST_OK ? 0 : 1;
}

// Start of the browse, from which on_browse counts its times. It is set before the browser starts,
// so even the first event finds it.
std::chrono::steady_clock::time_point g_t0;

void on_browse(zelcast_browser *, uint32_t event, const zelcast_speaker_info *s, void *) {
  std::printf("{\"event\":%u,\"t\":%.3f,\"speaker\":%s}\n", event, seconds_since(g_t0), json(*s).c_str());
  // Standard output to a pipe is buffered in blocks; without the flush a test would see the events
  // late, perhaps only at exit.
  std::fflush(stdout);
}

int browse(double seconds) {
  g_t0 = std::chrono::steady_clock::now();
  zelcast_browser *b = nullptr;
  if (zelcast_browse_start(on_browse, nullptr, &b) != ZELCAST_OK) return 1;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  zelcast_browse_stop(b);
  return 0;
}

// The user data is the client's index cast to a pointer, not an address, and must not be
// dereferenced.
void on_event(zelcast_client *, uint32_t event, const char *t1, const char *, void *data) {
  std::printf("event %d %u %s\n", static_cast<int>(reinterpret_cast<intptr_t>(data)), event, t1 ? t1 : "-");
  std::fflush(stdout);
}

int remote(int argc, char **argv) {
  bool announce = true;
  int clients = 1, i = 0;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    if (!std::strcmp(argv[i], "--no-announce"))
      announce = false;
    else if (!std::strcmp(argv[i], "--clients") && i + 1 < argc)
      clients = std::atoi(argv[++i]);
  }
  // The loop leaves i at HOST. With "--clients 2 HOST PORT WAV", argc is 5 and i is 2, which
  // leaves the three required arguments.
  if (argc - i != 3) return 2;
  std::vector<zelcast_client *> cs;
  int code = 0;
  for (int k = 0; k < clients; ++k) {
    zelcast_client *c = zelcast_client_new();
    if (!c) return 1;
    cs.push_back(c);
    // Set before connecting, so that events raised during the connect are reported too.
    zelcast_client_set_event_listener(c, on_event, reinterpret_cast<void *>(static_cast<intptr_t>(k)));
    zelcast_client_set_encode(c, 1);
    zelcast_client_set_announce_remote(c, announce ? 1 : 0);
    uint32_t r = zelcast_client_connect(c, argv[i], static_cast<uint16_t>(std::atoi(argv[i + 1])), 5000);
    // Printed for a failed connect as well, with its result; the remaining clients are still
    // tried. A missing ID becomes "-" to keep the number of fields.
    std::printf("dacp %d %u %s (connect %u)\n", k, zelcast_client_get_dacp_port(c),
                zelcast_client_get_dacp_id(c) ? zelcast_client_get_dacp_id(c) : "-", r);
    if (r != ZELCAST_OK) code = 1;
  }
  // Playback is tried only when every client connected.
  if (code == 0 && zelcast_client_play_audio(cs[0], argv[i + 2], 0, -15.0f) != ZELCAST_OK) code = 1;
  std::printf("%s\n", code ? "failed" : "playing");
  std::fflush(stdout);
  // Holds the clients open until the test closes the pipe; the bytes read are dropped. After a
  // failure it goes straight to the cleanup.
  while (code == 0 && std::fgetc(stdin) != EOF) {
  }
  for (zelcast_client *c : cs) {
    zelcast_client_stop(c);
    zelcast_client_disconnect(c);
    zelcast_client_release(c);
  }
  return code;
}

} // namespace

int main(int argc, char **argv) {
  if (argc >= 3 && !std::strcmp(argv[1], "scan")) return scan(std::atof(argv[2]));
  if (argc >= 3 && !std::strcmp(argv[1], "browse")) return browse(std::atof(argv[2]));
  // Only the mode name is required here, since remote() counts its own arguments after the
  // options.
  if (argc >= 2 && !std::strcmp(argv[1], "remote")) return remote(argc - 2, argv + 2);
  std::fprintf(stderr, "usage: zelcast-discovery-driver scan|browse SECONDS | remote [...] HOST PORT WAV\n");
  return 2;
}
