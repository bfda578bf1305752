// What the speaker shows of the track (title, artist, album, cover art and
// progress) and the answer to a speaker that asks for a password: the hooks
// that session setup and transport control call. Internal to the library.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio/audio_tags.h"
#include "client/client.h"

struct zelcast_client;
struct zel_http_msg;

namespace zel {

// Artwork larger than this is refused.
inline constexpr uint32_t kMaxArtworkBytes = 8u << 20;

// The client's track information: what the application set and what the
// source brought. A field the application set wins over the source's.
struct NowPlaying {
  std::string title, artist, album; // set by the application
  std::vector<uint8_t> artwork;     // set by the application
  // The path of the source they belong to: set while streaming, the source
  // playing; set before a play (empty here), the next source. They win over
  // that source's tags, also when it is played again (a reconnecting
  // resume); another source's own tags replace them.
  std::string text_source, artwork_source;
  SourceTags source; // of the source playing
};

// The Content-Type of cover art told by its first bytes: "image/jpeg",
// "image/png", or null for anything else.
const char *artwork_content_type(const uint8_t *bytes, uint32_t size) noexcept;

// The three RTP times of a progress request: where the source starts, where
// the next packet is, where the source ends.
struct ProgressTimes {
  uint32_t start, current, end;
};

// Sends one request with `send` and reads the reply matched to it by CSeq
// into `reply` (released first when set; the caller releases it). A 401
// reply is answered once with the client's password and the request sent
// again. Both tries together wait at most `timeout_ms`. 0 a reply was read
// (its status is the caller's to judge); ZELCAST_ERR_FAILED the send or the
// read failed or the time ran out; ZELCAST_ERR_AUTH a 401 without a password
// set, or a second 401.
uint32_t exchange_authorized(zelcast_client *client, const std::function<uint32_t()> &send,
                             zel_http_msg *&reply, uint32_t timeout_ms = kReplyTimeoutMs) noexcept;
// The one place a reply's status is judged: exchange_authorized, then
// ZELCAST_OK only for a 200; ZELCAST_ERR_AUTH as there; any other failure or
// status ZELCAST_ERR_FAILED.
uint32_t exchange_ok(zelcast_client *client, const std::function<uint32_t()> &send,
                     uint32_t timeout_ms = kReplyTimeoutMs) noexcept;

// Session setup calls this once a source has started streaming (after
// RECORD or when a new source replaces the old): reads the source's tags and
// picture and sends metadata, artwork and progress. Application thread.
void now_playing_source_started(zelcast_client *client, SourceTags tags) noexcept;
// After a seek or a resume: sends where the stream now is.
void now_playing_send_progress(zelcast_client *client) noexcept;
// At the last release: frees the track information and wipes the password.
void now_playing_release(zelcast_client *client) noexcept;

} // namespace zel
