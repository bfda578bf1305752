// The remote-control (DACP) request read as what it asks for: the request's
// URI and its Active-Remote header in; the events of a command, or the
// question the speaker asks, out. No sockets and no server object: the DACP
// server moves the bytes and calls this for each request it receives.
#pragma once

#include <cstdint>

namespace zel {

// Longest text kept for an event, its terminating zero included.
inline constexpr uint32_t kDacpValueBytes = 256;
// Properties one setproperty request may set; further ones are dropped.
inline constexpr uint32_t kDacpMaxEvents = 4;

enum class DacpKind : uint8_t {
  none,         // nothing to act on: answered with an empty 200
  command,      // one or more events for the application
  get_property, // getproperty: the values of the named properties
  play_status,  // playstatusupdate: the play state, the track and its times
  get_speakers, // getspeakers: the speakers this player plays to
};

struct DacpEvent {
  uint32_t code; // ZELCAST_EVENT_*
  bool has_text; // false: the event's text1 is null
  char text[kDacpValueBytes];
};

struct DacpRequest {
  DacpKind kind;
  uint32_t count; // events of a command, in the order of the request
  DacpEvent events[kDacpMaxEvents];
  // get_property: the names asked for, comma-separated as in the request.
  char properties[kDacpValueBytes];
  // play_status: the revision the speaker already has (0: none named).
  uint32_t revision;
};

// True when `header_value` (the request's Active-Remote header, null when it
// has none) is `expected` written as the session writes it: decimal digits
// only, no sign, space or leading zero. An `expected` of 0 (never a session's
// value) matches nothing.
bool dacp_remote_matches(const char *header_value, uint32_t expected) noexcept;

// What a request URI asks for. Commands live under "/ctrl-int/1/" and are
// named exactly (their query, if any, is not looked at):
//   previtem, nextitem, pause, playpause: events 1-4, text null;
//   play, stop, playresume, beginff, beginrew, volumeup, volumedown,
//   mutetoggle, shuffle_songs: events 20-28, text the command's name;
//   setproperty: one event per property of the query, in order, its value
//   percent-decoded as text: dmcp.device-volume (6), dacp.shufflestate (29),
//   dacp.repeatstate (30), dmcp.volume (31), dacp.playingtime (32), any other
//   (33, text "name=value"); the speaker-id, include-speaker-id and
//   session-id qualifiers are no properties.
// getproperty, playstatusupdate and getspeakers are questions. Any other
// request is event 39 with its text after "/ctrl-int/1/" (the whole URI when
// it lies elsewhere), as is a setproperty without a property. Texts hold no
// control characters (they are left out) and are cut at kDacpValueBytes - 1
// bytes. A null or empty URI asks nothing.
DacpRequest dacp_parse_request(const char *uri) noexcept;

// One request as the server acts on it: what `uri` asks for when the
// Active-Remote value matches `expected_remote`, else DacpKind::none (the
// request is answered and otherwise ignored).
DacpRequest dacp_request_parse(const char *uri, const char *active_remote, uint32_t expected_remote) noexcept;

} // namespace zel
