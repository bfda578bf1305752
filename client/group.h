// The streaming engine behind a client playing alone and behind the public
// zelcast_group_* calls: one source read once, one timeline, one streaming
// thread that sends every member's packets and sync packets. A client that
// plays alone streams through an engine of its own with itself as the only
// member (a solo engine). Internal to the library; the public interface is
// include/zelcast/zelcast.h.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtp/rtp_packet.h"
#include "zelcast/zelcast.h"

struct AudioReader_;

namespace zel {

// The frames every member's sync packets put between their two RTP times
// when the speaker announces no latency and has no offset: one second and
// one packet.
inline constexpr uint32_t kGroupBaseSyncLatency = 44452;
// Packets of silence before the source at every start, resume and seek: the
// receiver mutes the first packets it plays after a start or a flush, and
// asks for no packet before the first one it got, so with this many in
// front a source frame is lost only when half of them are.
inline constexpr uint32_t kLeadInPackets = 16;
// A member's first sync waits for its receiver's first timing request (a
// receiver drops syncs that come before it has the sender's clock), at most
// this long.
inline constexpr uint64_t kFirstSyncWaitUs = 500000;

// Silence sent where a network source's buffer ran dry: stream frames from
// `at_k` on that hold no source frame, so every later source frame goes out
// `frames` later on the timeline.
struct Gap {
  int64_t at_k = 0;
  int64_t frames = 0;
};

// The gaps since the source last started or seeked: the map from stream
// frames to source frames. Gaps the speakers have played out are folded
// into one count, so the few still ahead fit in a fixed array.
struct Gaps {
  static constexpr size_t kMax = 8;
  int64_t folded = 0;
  std::array<Gap, kMax> list{};
  size_t count = 0;

  void clear() noexcept { *this = Gaps{}; }
  void add(int64_t at_k, int64_t frames) noexcept {
    if (count > 0 && list[count - 1].at_k + list[count - 1].frames == at_k) {
      list[count - 1].frames += frames;
      return;
    }
    if (count == kMax) fold_first();
    list[count++] = {at_k, frames};
  }
  void fold_first() noexcept {
    folded += list[0].frames;
    std::move(list.begin() + 1, list.begin() + static_cast<std::ptrdiff_t>(count), list.begin());
    --count;
  }
  // Folds the gaps that end at or before stream frame `heard_k`.
  void fold_heard(int64_t heard_k) noexcept {
    while (count > 0 && list[0].at_k + list[0].frames <= heard_k)
      fold_first();
  }
  // The source frame at stream frame `k` (inside a gap: the one it resumes with).
  int64_t source_of(int64_t k) const noexcept {
    int64_t s = k - folded;
    for (size_t i = 0; i < count; ++i) {
      if (k >= list[i].at_k + list[i].frames)
        s -= list[i].frames;
      else if (k > list[i].at_k)
        s -= k - list[i].at_k;
    }
    return s;
  }
  bool inside(int64_t k) const noexcept {
    for (size_t i = 0; i < count; ++i)
      if (k >= list[i].at_k && k < list[i].at_k + list[i].frames) return true;
    return false;
  }
};

// The engine's timeline: stream frame `anchor_k` is sent at `anchor_us` (a
// steady clock in microseconds) and every later frame at the stream's rate
// after it. Stream frames are source frames; the lead-in's silence takes
// the frames just before where the source starts.
struct GroupTimeline {
  uint64_t anchor_us = 0;
  int64_t anchor_k = 0;
  // The source frame due at `t_us` (before the anchor too), rounded to the
  // nearest frame.
  int64_t frame_at(uint64_t t_us) const noexcept;
  // The instant frame `k` is due, rounded down to a microsecond.
  uint64_t time_of(int64_t k) const noexcept;
};

// D, the engine's delay in frames from a frame's send to its play: the base
// latency plus the largest of the members' announced latency and offset
// (each `latency + offset` in frames; negative sums count as 0).
uint32_t group_delay(std::span<const int64_t> latency_plus_offset) noexcept;

// The distance between a member's two sync RTP times: D less its speaker's
// latency and its offset, so that every member plays a frame D after its
// send. Never below `floor` (the base latency unless a playout delay is set).
uint32_t member_sync_latency(uint32_t delay, uint32_t latency, int32_t offset_frames,
                             uint32_t floor = kGroupBaseSyncLatency) noexcept;

// D for a playout delay set by the application (`setting` frames, 0 for
// the default): never below the largest `latency + offset` plus `floor`.
uint32_t playout_delay(uint32_t setting, std::span<const int64_t> latency_plus_offset, uint32_t floor) noexcept;

// A member's sync packet: the extension bit when bit 0 of `first` is set,
// `rtp16` (the member's RTP time of the frame due now on the timeline) at
// offset 16, `rtp16 - sync_latency` at offset 4, the NTP time (big-endian
// words) at 8.
void build_member_sync(uint32_t rtp16, uint32_t sync_latency, int first, const uint32_t ntp_be[2],
                       uint8_t out[kRtpSyncPacketBytes]) noexcept;

// Hooks for the client (client.cc, transport.cc), made under the client's
// call lock.
//
// The member's session ends (a disconnect, or its speaker is lost): it
// leaves its group at once (no packet is sent to it after this returns), and
// the group raises its event 8 with `reason`. A client playing alone stops
// streaming and keeps the position its speaker had reached by `heard_us`
// (monotonic microseconds; 0: now). Nothing for a client that streams
// nowhere.
void group_member_gone(zelcast_client *client, const char *reason, uint64_t heard_us = 0) noexcept;
// The group's position and duration as zelcast_group_get_progress and
// zelcast_group_get_duration give them, read without the group's lock.
int64_t group_progress(zelcast_group *group) noexcept;
int64_t group_duration(zelcast_group *group) noexcept;

// Raises `code` with its texts on the engine's event thread (a solo
// engine's to its owner's listener, a group's with no member). For the
// sources the engine reads, on its streaming thread.
void engine_raise(void *engine, uint32_t code, const char *text1, const char *text2) noexcept;

// --- The engine of a client playing alone ---------------------------------
//
// Every call below is made under the owner's call lock.

// A new idle engine with `owner` as its only member. It holds no reference
// to the owner (the owner holds the engine), and its events go to the
// owner's event queue (client/events.h), raised from the streaming thread:
// event 5 as ("stopped", "127.0.0.1") and event 10. Null when memory or its
// threads cannot be had.
zelcast_group *solo_engine_new(zelcast_client *owner) noexcept;
// Stops streaming (no request to the speaker), waits for the engine's
// threads and frees it.
void solo_engine_release(zelcast_group *engine) noexcept;

// Plays `reader` (taken: deleted when the call fails too) from its current
// position: the owner's handshake when its session is not recording yet
// (without a sync of its own: the engine sends the first), then streaming
// anchored now with the lead-in, or, when a source is playing, on from the
// old one's timeline without a jump. ZELCAST_OK or the handshake's result.
// A `path` that names a network source is read ahead on a thread of its
// own (audio/read_ahead.h), opened again at its position when its
// connection breaks.
uint32_t engine_play(zelcast_group *engine, struct AudioReader_ *reader, float volume,
                     const char *path = nullptr) noexcept;
// FLUSH (`flush`), then the source moves back to the frame the speaker was
// playing when the FLUSH was answered. ZELCAST_OK, or
// ZELCAST_ERR_NOT_RECORDING when not playing (nothing changes).
uint32_t engine_pause(zelcast_group *engine, bool flush) noexcept;
// Plays on from where the pause left the source, anchored now with the
// lead-in. ZELCAST_OK (also when not paused), ZELCAST_ERR_NOT_RECORDING
// without a source, or the handshake's result.
uint32_t engine_resume(zelcast_group *engine) noexcept;
// Streaming ends and the source closes; no request is sent (the caller
// sends FLUSH and TEARDOWN).
void engine_stop(zelcast_group *engine) noexcept;
// The source to `frame` exactly (frames of the 44,100 Hz stream); while
// playing, the speaker is flushed and plays from it after a lead-in.
// ZELCAST_OK; ZELCAST_ERR_NOT_RECORDING (no source);
// ZELCAST_ERR_INVALID_ARGUMENT (negative, or at or beyond the end of a
// source of known length); ZELCAST_ERR_FAILED (the source cannot seek).
uint32_t engine_seek(zelcast_group *engine, int64_t frame) noexcept;
// Playing or paused with a source.
bool engine_has_source(zelcast_group *engine) noexcept;
// The playout delay in frames for the next start (0: the default).
void engine_set_playout_delay(zelcast_group *engine, uint32_t frames) noexcept;
// The read-ahead of network sources for the next play (0: a default);
// ZELCAST_ERR_INVALID_ARGUMENT out of range.
uint32_t engine_set_network_buffer(zelcast_group *engine, uint32_t buffer_ms,
                                   uint32_t stall_limit_ms) noexcept;
// The result a failed network source ended with once streaming stopped; 0
// while streaming or after a normal end.
uint32_t engine_source_result(zelcast_group *engine) noexcept;

// What the speakers play: the source frame heard at `t_us` (monotonic
// microseconds), frozen while paused; *playing tells whether it moves. -1
// without a source ever played. Never waits for a tick or a call in flight.
struct EnginePosition {
  int64_t frame = -1;       // the source frame heard at `at_us`
  int64_t stream_frame =
      -1; // the stream frame heard then (ahead of `frame` by the silence sent for dry buffers)
  uint64_t at_us = 0;       // when it is heard (later than asked during a lead-in)
  bool playing = false;     // frames follow at the stream's rate from there
  int64_t duration = 0;     // frames of the source; 0 unknown
};
EnginePosition engine_position(zelcast_group *engine, uint64_t t_us) noexcept;
// The position as a presentation timestamp: ZELCAST_OK while the frames
// move, else ZELCAST_ERR_NOT_RECORDING (the frame and the instant filled).
uint32_t engine_timestamp(const EnginePosition &position, zelcast_timestamp *out) noexcept;
// The longest playout delay an application may set.
inline constexpr uint32_t kMaxPlayoutDelayMs = 10000;
// For the progress the speaker shows: the member's RTP time of source frame
// 0, of the frame heard now and of the source's end. False without a
// source.
struct EngineRtpTimes {
  uint32_t start, current, end;
};
bool engine_rtp_times(zelcast_group *engine, zelcast_client *member, EngineRtpTimes &out) noexcept;

} // namespace zel
