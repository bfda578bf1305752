// The speaker group behind the public zelcast_group_* calls: one source read
// once, one timeline, one streaming thread that sends every member's packets
// and sync packets. Internal to the library; the public interface is
// include/zelcast/zelcast.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "rtp/rtp_packet.h"
#include "zelcast/zelcast.h"

namespace zel {

// The frames every member's sync packets put between their two RTP times
// when the speaker announces no latency and has no offset: today's single
// client's one second and one packet.
inline constexpr uint32_t kGroupBaseSyncLatency = 44452;

// The group's timeline: source frame `anchor_k` is sent at `anchor_us` (a
// steady clock in microseconds) and every later frame at the stream's rate
// after it.
struct GroupTimeline {
  uint64_t anchor_us = 0;
  int64_t anchor_k = 0;
  // The source frame due at `t_us` (before the anchor too), rounded to the
  // nearest frame.
  int64_t frame_at(uint64_t t_us) const noexcept;
  // The instant frame `k` is due, rounded down to a microsecond.
  uint64_t time_of(int64_t k) const noexcept;
};

// D, the group's delay in frames from a frame's send to its play: the base
// latency plus the largest of the members' announced latency and offset
// (each `latency + offset` in frames; negative sums count as 0).
uint32_t group_delay(std::span<const int64_t> latency_plus_offset) noexcept;

// The distance between a member's two sync RTP times: D less its speaker's
// latency and its offset, so that every member plays a frame D after its
// send. Never below the base latency.
uint32_t member_sync_latency(uint32_t delay, uint32_t latency, int32_t offset_frames) noexcept;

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
// the group raises its event 8 with `reason`. Nothing for a client outside
// any group.
void group_member_gone(zelcast_client *client, const char *reason) noexcept;
// The group's position and duration as zelcast_group_get_progress and
// zelcast_group_get_duration give them, read without the group's lock.
int64_t group_progress(zelcast_group *group) noexcept;
int64_t group_duration(zelcast_group *group) noexcept;

} // namespace zel
