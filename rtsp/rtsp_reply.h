// What the sender reads from a speaker's RTSP reply: its status, the CSeq
// that ties it to a request, the Session, the speaker's ports of a SETUP
// reply (Transport), the Audio-Latency of a RECORD reply and the password
// challenge of a 401 reply. Text in, values out: the connection has already
// cut the bytes into a message; nothing here touches a socket or a session.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "rtsp/rtsp_auth.h"
#include "runtime/stream_format.h"

struct zel_http_msg;

namespace zel {

inline constexpr int32_t kRtspStatusOk = 200;
inline constexpr int32_t kRtspStatusUnauthorized = 401;

// The highest Audio-Latency taken from a speaker: 5 s of frames.
inline constexpr uint32_t kMaxAudioLatencyFrames = 5 * kStreamSampleRate;

struct TransportPorts {
  uint16_t server_port;
  uint16_t control_port;
  uint16_t timing_port;
};

// ---- Header values -----------------------------------------------------------

// The number of a CSeq value: spaces, then decimal digits (anything after
// them is ignored). Nullopt when no digit comes first. A number beyond 32
// bits comes back above UINT32_MAX, so it matches no request.
std::optional<uint64_t> read_cseq(std::string_view value) noexcept;

// The session id of a Session value: the text before any ";" parameter
// (such as a time-out), spaces around it trimmed.
std::string_view read_session(std::string_view value) noexcept;

// The three ports of a Transport value. Each parameter ("server_port=",
// "control_port=", "timing_port=") runs to the next ";" or the end, in any
// order; its leading decimal digits (within 31 characters) are the port. An
// absent parameter, one without leading digits and one beyond 65535 give 0.
TransportPorts read_transport(std::string_view value) noexcept;

// An Audio-Latency value in frames: a plain decimal number, spaces allowed
// around it, at most kMaxAudioLatencyFrames. Nullopt for anything else (a
// sign, other characters, an empty value, a larger number).
std::optional<uint32_t> read_audio_latency(std::string_view value) noexcept;

// ---- Replies -----------------------------------------------------------------
// Each takes a message the connection loaded (null counts as no reply) and
// reads its header items by name, ignoring case.

// The reply's status code; -1 without a reply.
int32_t reply_status(const zel_http_msg *reply) noexcept;
// The reply's CSeq number; nullopt when it has none or it is no number.
std::optional<uint64_t> reply_cseq(const zel_http_msg *reply) noexcept;
// The reply's session id; empty when it has no Session item.
std::string_view reply_session(const zel_http_msg *reply) noexcept;
// The speaker's ports from a SETUP reply. Nullopt when the reply has no
// Transport item or no usable server_port (absent, 0, beyond 65535, no
// number): there is then nowhere to send audio. The control and timing ports
// may be 0.
std::optional<TransportPorts> reply_transport(const zel_http_msg *reply) noexcept;
// The Transport value as it came, for a log line; null when absent.
const char *reply_transport_text(const zel_http_msg *reply) noexcept;
// The Audio-Latency of a RECORD reply; nullopt when absent or not usable.
std::optional<uint32_t> reply_audio_latency(const zel_http_msg *reply) noexcept;
// The password challenge of a 401 reply (its WWW-Authenticate value, read by
// parse_www_authenticate); nullopt when absent or not understood. Throws
// std::bad_alloc only.
std::optional<AuthChallenge> reply_challenge(const zel_http_msg *reply);

} // namespace zel
