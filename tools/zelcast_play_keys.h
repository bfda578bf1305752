// zelcast-play's extras: the speaker's password and the track information
// given on the command line, and the keys of an interactive terminal.
#pragma once

#include <zelcast/zelcast.h>

#include <string>

namespace zelplay {

struct NowPlayingOptions {
  std::string password; // wiped by wipe()
  bool have_password = false;
  std::string title, artist, album, artwork_file;
};

// Takes argv[i] (and its value, advancing i) when it is one of --password,
// --password-file, --title, --artist, --album, --artwork. 1 taken, 0 not one
// of ours, -1 a usage error (printed).
int parse_now_playing_option(int argc, char **argv, int &i, NowPlayingOptions &o);
// The usage lines of those options.
const char *now_playing_usage();
// Takes ZELCAST_PASSWORD when no option gave a password.
void password_from_environment(NowPlayingOptions &o);
// Sets the password, the track information and the artwork on the client.
// False (printed) when the artwork cannot be read or is refused.
bool apply_now_playing(zelcast_client *client, const NowPlayingOptions &o);
// The message for ZELCAST_ERR_AUTH.
const char *auth_message(const NowPlayingOptions &o);
// "Title - Artist" of what the speaker is shown (the options', else the
// source's tags), the one known, or empty.
std::string track_label(zelcast_client *client);
void wipe(NowPlayingOptions &o);

// What a key asks for.
enum class Key { none, toggle_pause, back, forward, louder, quieter, quit };

// The terminal in character mode without echo while it lives, restored when
// it goes and at exit. Does nothing unless stdin is a terminal.
class RawTerminal {
public:
  RawTerminal();
  ~RawTerminal();
  RawTerminal(const RawTerminal &) = delete;
  RawTerminal &operator=(const RawTerminal &) = delete;
  bool active() const { return active_; }
  // The next key waiting on stdin, without blocking.
  Key poll_key();

private:
  bool active_ = false;
  std::string pending_;
};

// Acts on one key: pause/resume, seek 10 s, volume 2 dB. Returns false for q.
bool handle_key(zelcast_client *client, Key key, bool &paused, float &volume);

} // namespace zelplay
