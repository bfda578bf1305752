// The remote-control server's answers to a speaker's questions, in DMAP:
// the properties it asks for with getproperty, the play status it polls
// with playstatusupdate and the speakers it asks for with getspeakers, all
// built from one snapshot of the player. Bytes out: no socket, no client.
#pragma once

#include <cstdint>
#include <string>

namespace zel {

// Play states as the remote-control protocol numbers them.
inline constexpr uint8_t kDacpStopped = 2;
inline constexpr uint8_t kDacpPaused = 3;
inline constexpr uint8_t kDacpPlaying = 4;

struct DacpPlayerState {
  uint8_t play_state = kDacpStopped;
  uint32_t volume = 0; // the remote's scale, 0 to 100
  // The shuffle (0 off, 1 on) and repeat (0 off, 1 one track, 2 all) states
  // as the speaker last set them.
  uint8_t shuffle = 0, repeat = 0;
  std::string title, artist, album;
  uint32_t position_ms = 0, duration_ms = 0; // 0 duration: unknown
  // Counts changes of the play state and the track (set by the server).
  uint32_t revision = 1;
  uint32_t track_id = 0; // changes with the track (set by the server)
  std::string speaker_name;
  uint64_t speaker_id = 0;
};

// The speaker's volume scale (-144 mute, -30 to 0) on the remote's 0 to 100:
// -30 and below (mute included) 0, 0 and above 100, linear between; NaN 0.
uint32_t dacp_volume_level(float volume) noexcept;

// Bodies of the answers (Content-Type application/x-dmap-tagged). Throw
// std::bad_alloc only.
// getproperty: a "cmgt" item with the status and each property named in
// `properties` (comma-separated) that the player knows, in that order:
// dmcp.volume, dacp.playerstate, dacp.shufflestate, dacp.repeatstate,
// dacp.volumecontrollable, dacp.playingtime, dacp.nowplaying.
std::string dacp_property_reply(const DacpPlayerState &state, const char *properties);
// playstatusupdate: a "cmst" item with the revision, the play state, the
// shuffle and repeat states and, while a track is loaded, its title, artist,
// album and times.
std::string dacp_status_reply(const DacpPlayerState &state);
// getspeakers: a "casp" item listing this speaker, active, at full relative
// volume.
std::string dacp_speakers_reply(const DacpPlayerState &state);

} // namespace zel
