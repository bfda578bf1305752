// zelcast-play's speaker discovery: the --list table and the lookup of a
// speaker by its name.
#pragma once

#include <zelcast/zelcast.h>

#include <cstdint>
#include <string>

namespace zelcast_play {

// Prints the speakers found within `timeout_s` seconds as a table on
// standard output. Returns the exit code.
int list_speakers(double timeout_s);

struct Found {
  std::string name;
  std::string address;
  uint16_t port = 0;
  bool needs_encryption = false;
  bool alac = true; // the codec to use when the user chose none the speaker takes
  bool takes_pcm = false;
  bool takes_alac = false;
  zelcast_speaker_info info{}; // as found (without its TXT items)
};

enum class Lookup { found, not_found, refused };

// Looks for a speaker named `name` (case-insensitive; or a unique prefix)
// for up to `timeout_s` seconds. `refused` (with the reason printed): the
// name is ambiguous or the speaker cannot be played to.
Lookup find_speaker(const std::string &name, double timeout_s, Found &out);

// True when `target` is dotted IPv4 text, optionally with ":PORT".
bool is_address(const std::string &target);

// A SPEAKER that is no IPv4 address is looked for by name first; when found,
// `host` and `port` become its address, encryption is turned on when the
// speaker needs it (which needs a key), and the codec is chosen when none
// was asked for or the speaker does not take the one asked for. One not
// found is left as a host name. When `found` is given, it gets the speaker
// as found, its codecs and encryption narrowed to the ones chosen, ready for
// zelcast_client_connect_speaker (so the library follows it by its name);
// its name stays empty when the speaker was not found by name. Returns 0,
// or the exit code of a refusal (printed).
int use_speaker_name(const std::string &target, double timeout_s, bool codec_chosen, bool have_key,
                     std::string &host, uint16_t &port, bool &alac, bool &encrypt,
                     zelcast_speaker_info *found = nullptr);

} // namespace zelcast_play
