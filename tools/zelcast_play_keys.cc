// zelcast-play's password, track-information and artwork options, and the
// keys of an interactive terminal (space, arrows, q).
#include "tools/zelcast_play_keys.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zelplay {
namespace {

constexpr int64_t kSeekStepSeconds = 10;
constexpr float kVolumeStepDb = 2.0f;
constexpr float kVolumeMin = -30.0f, kVolumeMax = 0.0f;

// The terminal's settings before we changed them; restored by every exit
// path (the destructor, exit(), a fatal signal).
termios g_saved;
// Set only once g_saved has been filled, so restore_terminal never applies the zeroed global to
// the terminal.
volatile sig_atomic_t g_saved_valid = 0;

// The flag is not cleared, so the destructor and the atexit handler may both get here; the second
// call just applies the same settings again.
void restore_terminal() {
  if (g_saved_valid) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

// The writes go through a volatile pointer because the compiler could otherwise drop stores to
// memory that is not read again. The zeroing has to come before clear(), which sets the size that
// bounds the loop to 0.
void volatile_wipe(std::string &s) {
  volatile char *p = s.data();
  for (size_t i = 0; i < s.size(); ++i)
    p[i] = 0;
  s.clear();
}

// getline removes the newline, and the '\r' of a CRLF file is dropped too, so "abc\r\n" gives
// "abc". Other spaces stay part of the password. An empty file that opens still succeeds, with an
// empty password.
bool read_password_file(const char *path, std::string &out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::getline(f, out);
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return true;
}

} // namespace

const char *now_playing_usage() {
  return "  --password-file FILE  the speaker's password, from the first line of FILE\n"
         "  --password PW    the speaker's password (visible to every user of this machine;\n"
         "                   prefer --password-file or the variable ZELCAST_PASSWORD)\n"
         "  --title TEXT, --artist TEXT, --album TEXT  shown on the speaker instead of the\n"
         "                   source's own tags\n"
         "  --artwork FILE   cover art (JPEG or PNG) instead of the source's picture\n"
         "  keys on a terminal: space pause/resume, left/right seek 10 s, up/down volume\n"
         "                   2 dB, q stop\n";
}

int parse_now_playing_option(int argc, char **argv, int &i, NowPlayingOptions &o) {
  struct Text {
    const char *name;
    std::string *field;
  };
  // Built on each call because the pointers lead into this caller's `o`. A null field marks
  // --password-file, whose value is a path to read rather than text to store.
  const Text texts[] = {{"--title", &o.title},       {"--artist", &o.artist},
                        {"--album", &o.album},       {"--artwork", &o.artwork_file},
                        {"--password", &o.password}, {"--password-file", nullptr}};
  for (const Text &t : texts) {
    if (std::strcmp(argv[i], t.name) != 0) continue;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "zelcast-play: %s needs a value\n", t.name);
      return -1;
    }
    const char *value = argv[++i];
    if (!t.field) {
      if (!read_password_file(value, o.password)) {
        std::fprintf(stderr, "zelcast-play: cannot read the password file %s: %s\n", value,
                     std::strerror(errno));
        return -1;
      }
      // Kept apart from the text so that an empty password still counts as given, which
      // password_from_environment and apply_now_playing rely on.
      o.have_password = true;
    } else {
      *t.field = value;
      if (t.field == &o.password) o.have_password = true;
    }
    return 1;
  }
  return 0;
}

// Must run after all options are parsed: an option wins over the variable only if have_password is
// already set by then.
void password_from_environment(NowPlayingOptions &o) {
  if (o.have_password) return;
  if (const char *env = std::getenv("ZELCAST_PASSWORD")) {
    o.password = env;
    o.have_password = true;
  }
}

bool apply_now_playing(zelcast_client *client, const NowPlayingOptions &o) {
  if (o.have_password) zelcast_client_set_password(client, o.password.c_str());
  // One given text is enough to send all three; those not given go as empty strings.
  if (!o.title.empty() || !o.artist.empty() || !o.album.empty())
    zelcast_client_set_track_info(client, o.title.c_str(), o.artist.c_str(), o.album.c_str());
  // The artwork comes last, so the password and track information are already set on the client
  // even when this returns false.
  if (o.artwork_file.empty()) return true;
  std::ifstream f(o.artwork_file, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "zelcast-play: cannot read the artwork %s: %s\n", o.artwork_file.c_str(),
                 std::strerror(errno));
    return false;
  }
  std::ostringstream s;
  s << f.rdbuf();
  std::string bytes = s.str();
  // The length is capped rather than just cast: a file of 4 GiB plus 10 bytes would otherwise wrap
  // to a length of 10 and be judged by its first bytes alone.
  uint32_t r =
      zelcast_client_set_cover_artwork(client, reinterpret_cast<const uint8_t *>(bytes.data()),
                                       static_cast<uint32_t>(std::min<size_t>(bytes.size(), UINT32_MAX)));
  if (r == ZELCAST_OK) return true;
  std::fprintf(stderr, "zelcast-play: artwork %s: %s\n", o.artwork_file.c_str(),
               r == ZELCAST_ERR_TOO_LARGE ? "larger than 8 MiB" : "neither JPEG nor PNG");
  return false;
}

const char *auth_message(const NowPlayingOptions &o) {
  return o.have_password ? "the speaker refused the password" : "the speaker needs a password";
}

std::string track_label(zelcast_client *client) {
  char title[128] = "", artist[128] = "";
  // The album is not asked for, hence the null buffer of size 0. A title "A" and artist "B" give
  // "A - B"; with just one of them the dash is left out.
  zelcast_client_get_track_info(client, title, sizeof title, artist, sizeof artist, nullptr, 0);
  std::string t = title, a = artist;
  if (!t.empty() && !a.empty()) return t + " - " + a;
  return t.empty() ? a : t;
}

void wipe(NowPlayingOptions &o) {
  volatile_wipe(o.password);
}

RawTerminal::RawTerminal() {
  // The order matters: the settings are saved, the flag is set and the exit handler registered
  // before anything changes, so there is no moment when the terminal is altered but cannot be
  // restored. When stdin is no terminal, active_ stays false and poll_key returns none.
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
  g_saved_valid = 1;
  std::atexit(restore_terminal);
  termios raw = g_saved;
  // Keys arrive one at a time without echo; ISIG stays, so Ctrl-C still
  // raises SIGINT and leaves through the normal path that restores this.
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  // With both at 0 a read returns at once, even when no byte is waiting.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

RawTerminal::~RawTerminal() {
  restore_terminal();
}

// Moves all waiting input into pending_, then takes one key from its front. Later keys stay there
// for the next calls, so a caller sees them one by one and in order.
Key RawTerminal::poll_key() {
  if (!active_) return Key::none;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
    char buf[16];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    // End of file also makes poll report input, so without this exit the loop would spin.
    if (n <= 0) break;
    pending_.append(buf, static_cast<size_t>(n));
  }
  while (!pending_.empty()) {
    char c = pending_[0];
    // Nothing is erased while the sequence is short, so ESC [ read in one call and C in the next
    // still make one forward key.
    if (c == '\x1b') {
      // An arrow is ESC [ A..D; wait for the rest of a sequence.
      if (pending_.size() < 3) return Key::none;
      char code = pending_[2];
      pending_.erase(0, 3);
      switch (code) {
      case 'A': return Key::louder;
      case 'B': return Key::quieter;
      case 'C': return Key::forward;
      case 'D': return Key::back;
      // This continues the while loop, not the switch: an unknown sequence is dropped and the next
      // key is looked at in the same call.
      default: continue;
      }
    }
    // Bytes that mean nothing are skipped, so "xq" returns quit straight away.
    pending_.erase(0, 1);
    if (c == ' ') return Key::toggle_pause;
    if (c == 'q' || c == 'Q') return Key::quit;
  }
  return Key::none;
}

bool handle_key(zelcast_client *client, Key key, bool &paused, float &volume) {
  switch (key) {
  case Key::none: return true;
  case Key::quit: return false;
  case Key::toggle_pause:
    if (paused)
      zelcast_client_resume(client);
    else
      zelcast_client_pause(client);
    // `paused` and `volume` belong to the caller and must be the same variables on each call, as
    // the next key works from them.
    paused = !paused;
    return true;
  case Key::back:
  case Key::forward: {
    int64_t step = key == Key::forward ? kSeekStepSeconds : -kSeekStepSeconds;
    // Going back from 4 s would give -6 and is held at 0. Going forward from 175 s in a 180 s
    // track stops at 180; a duration of 0 or less sets no upper limit.
    int64_t target = std::max<int64_t>(0, zelcast_client_get_progress(client) + step);
    int64_t duration = zelcast_client_get_duration(client);
    if (duration > 0) target = std::min(target, duration);
    zelcast_client_set_progress(client, target);
    return true;
  }
  case Key::louder:
  case Key::quieter:
    // The stored volume is clamped too, so presses beyond an end do not pile up: after several at
    // 0 dB, one press down gives -2 dB at once.
    volume =
        std::clamp(volume + (key == Key::louder ? kVolumeStepDb : -kVolumeStepDb), kVolumeMin, kVolumeMax);
    zelcast_client_set_volume(client, volume);
    return true;
  }
  return true;
}

} // namespace zelplay
