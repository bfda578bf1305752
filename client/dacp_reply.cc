// Builds the remote-control answers from a snapshot of the player.
#include "client/dacp_reply.h"

#include <cmath>
#include <string_view>

#include "rtsp/dmap.h"

namespace zel {
namespace {

// Turns one DacpPlayerState into the bytes of an answer, written item by item through a local
// DmapWriter and returned as a string. The property and status answers share the helpers for the
// remaining time and the track's ids. Nothing is kept between calls, so an answer depends on its
// arguments alone.
constexpr uint32_t kStatusOk = 200;

// Built from the byte range, not as a C string, so zero bytes inside the DMAP data are kept.
std::string as_text(std::vector<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

bool has_track(const DacpPlayerState &s) {
  return s.play_state != kDacpStopped;
}

// The comparison keeps the unsigned subtraction from wrapping when the position is past the
// duration or the duration is unknown (0).
uint32_t remaining_ms(const DacpPlayerState &s) {
  return s.duration_ms > s.position_ms ? s.duration_ms - s.position_ms : 0;
}

void now_playing_ids(DmapWriter &w, const DacpPlayerState &s) {
  // Database, play list, container item and item: one play list of one
  // item, which changes with the track.
  const uint32_t ids[4] = {1, 1, 1, s.track_id};
  uint8_t bytes[16];
  // Each id goes out highest byte first: a track_id of 258 ends the block with 0, 0, 1, 2.
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 4; ++b)
      bytes[4 * i + b] = static_cast<uint8_t>(ids[i] >> (24 - 8 * b));
  w.bytes("canp", bytes);
}

} // namespace

uint32_t dacp_volume_level(float volume) noexcept {
  // The test is negated because NaN fails any ordering comparison; "volume <= -30" would let it
  // through to lround.
  if (!(volume > -30.0f)) return 0; // NaN, mute and the floor
  if (volume >= 0.0f) return 100;
  // For example, -15 gives 50, and -20 gives 33.3, rounded to 33.
  return static_cast<uint32_t>(std::lround((volume + 30.0f) * 100.0f / 30.0f));
}

std::string dacp_property_reply(const DacpPlayerState &s, const char *properties) {
  DmapWriter w;
  w.begin("cmgt").u32("mstt", kStatusOk);
  std::string_view rest = properties ? properties : "";
  // Unknown names, and dacp.nowplaying while stopped, add nothing; a name listed twice is answered
  // twice.
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view name = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (name == "dmcp.volume")
      w.u32("cmvo", s.volume);
    else if (name == "dacp.playerstate")
      w.u8("caps", s.play_state);
    else if (name == "dacp.shufflestate")
      w.u8("cash", s.shuffle);
    else if (name == "dacp.repeatstate")
      w.u8("carp", s.repeat);
    else if (name == "dacp.volumecontrollable")
      w.u8("cavc", 1);
    else if (name == "dacp.playingtime")
      w.u32("cant", remaining_ms(s)).u32("cast", s.duration_ms);
    else if (name == "dacp.nowplaying" && has_track(s))
      now_playing_ids(w, s);
  }
  return as_text(w.take());
}

std::string dacp_status_reply(const DacpPlayerState &s) {
  DmapWriter w;
  w.begin("cmst")
      .u32("mstt", kStatusOk)
      .u32("cmsr", s.revision)
      .u8("caps", s.play_state)
      .u8("cash", s.shuffle)
      .u8("carp", s.repeat)
      .u8("cafs", 0)
      .u8("cavs", 0)
      .u8("cavc", 1)
      .u32("caas", 0)
      .u32("caar", 0);
  if (has_track(s)) {
    now_playing_ids(w, s);
    w.text("cann", s.title).text("cana", s.artist).text("canl", s.album).text("cang", "");
    w.u64("asai", s.track_id).u32("cmmk", 1);
    // With an unknown duration both times are left out here, while dacp.playingtime sends them as
    // 0.
    if (s.duration_ms > 0) w.u32("cant", remaining_ms(s)).u32("cast", s.duration_ms);
  }
  return as_text(w.take());
}

std::string dacp_speakers_reply(const DacpPlayerState &s) {
  DmapWriter w;
  w.begin("casp").u32("mstt", kStatusOk);
  w.begin("mdcl").u8("caia", 1).text("minm", s.speaker_name).u64("msma", s.speaker_id).u32("cmvo", 100).end();
  return as_text(w.take());
}

} // namespace zel
