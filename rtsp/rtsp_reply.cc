// Reading a speaker's RTSP reply: the header values the session acts on,
// each read by the rule that says what the sender takes from it.
#include "rtsp/rtsp_reply.h"

#include <algorithm>

#include "http/http_msg.h"
#include "http/http_parser.h"

namespace zel {
namespace {

// A plain range test: a char with a negative value is simply no digit, the locale plays no part,
// and the readers below can rely on ch - '0' being 0 to 9.
bool digit(char ch) noexcept {
  return ch >= '0' && ch <= '9';
}

// Drops only the space character; a tab stays in front and makes the number readers below refuse
// the value.
void skip_spaces(std::string_view &s) noexcept {
  while (!s.empty() && s.front() == ' ')
    s.remove_prefix(1);
}

// The port of the Transport parameter `name` (with its "="): leading digits
// of what follows, up to the next ";" and within 31 characters.
uint16_t transport_param(std::string_view value, std::string_view name) noexcept {
  size_t at = value.find(name);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = value.substr(at + name.size());
  // Without a ";" find gives npos, so min picks 31 and substr stops at the end of the text.
  // "6000;timing_port=6001" leaves "6000".
  rest = rest.substr(0, std::min(rest.find(';'), size_t{31}));
  uint32_t v = 0;
  for (size_t i = 0; i < rest.size() && digit(rest[i]); ++i) {
    v = v * 10 + static_cast<uint32_t>(rest[i] - '0');
    // Checked after each digit, so v is at most 65535 before the next multiplication and cannot
    // wrap. "65536" gives 0 here, where the cast below alone would have hidden the overflow.
    if (v > UINT16_MAX) return 0;
  }
  return static_cast<uint16_t>(v);
}

// A header item's value; null without the reply or the item.
const char *value_of(const zel_http_msg *reply, const char *name) noexcept {
  return reply ? zel_http_header_get_value_by(zel_http_msg_get_header(reply), name) : nullptr;
}

} // namespace

std::optional<uint64_t> read_cseq(std::string_view value) noexcept {
  skip_spaces(value);
  if (value.empty() || !digit(value.front())) return std::nullopt;
  uint64_t n = 0;
  // Stops at the first n above UINT32_MAX, so a digit run of any length fits in 64 bits.
  // "4294967296" comes back as that number, one above the 32-bit range.
  for (size_t i = 0; i < value.size() && digit(value[i]) && n <= UINT32_MAX; ++i)
    n = n * 10 + static_cast<uint64_t>(value[i] - '0');
  return n;
}

std::string_view read_session(std::string_view value) noexcept {
  // The parameters go first, so that the trimming also reaches spaces before the ";": " 1
  // ;timeout=60" becomes "1". The result is a view into the caller's text, not a copy.
  value = value.substr(0, value.find(';'));
  skip_spaces(value);
  while (!value.empty() && value.back() == ' ')
    value.remove_suffix(1);
  return value;
}

TransportPorts read_transport(std::string_view value) noexcept {
  return {transport_param(value, "server_port="), transport_param(value, "control_port="),
          transport_param(value, "timing_port=")};
}

std::optional<uint32_t> read_audio_latency(std::string_view value) noexcept {
  skip_spaces(value);
  if (value.empty() || !digit(value.front())) return std::nullopt;
  uint32_t v = 0;
  for (; !value.empty() && digit(value.front()); value.remove_prefix(1)) {
    v = v * 10 + static_cast<uint32_t>(value.front() - '0');
    // Refusing inside the loop ends a long digit run at the limit, before it could wrap round to a
    // small, believable number.
    if (v > kMaxAudioLatencyFrames) return std::nullopt;
  }
  skip_spaces(value);
  // Anything left after the number voids it: "11025 " is taken, "11025 frames" is not.
  if (!value.empty()) return std::nullopt;
  return v;
}

int32_t reply_status(const zel_http_msg *reply) noexcept {
  return reply ? zel_http_msg_get_status_code(reply) : -1;
}

std::optional<uint64_t> reply_cseq(const zel_http_msg *reply) noexcept {
  const char *v = value_of(reply, "CSeq");
  return v ? read_cseq(v) : std::nullopt;
}

std::string_view reply_session(const zel_http_msg *reply) noexcept {
  const char *v = value_of(reply, "Session");
  // The view points into the text of the header item, so it must not be used after the reply is
  // released.
  return v ? read_session(v) : std::string_view();
}

const char *reply_transport_text(const zel_http_msg *reply) noexcept {
  return value_of(reply, "Transport");
}

std::optional<TransportPorts> reply_transport(const zel_http_msg *reply) noexcept {
  const char *v = reply_transport_text(reply);
  if (!v) return std::nullopt;
  TransportPorts ports = read_transport(v);
  if (ports.server_port == 0) return std::nullopt;
  return ports;
}

std::optional<uint32_t> reply_audio_latency(const zel_http_msg *reply) noexcept {
  const char *v = value_of(reply, "Audio-Latency");
  return v ? read_audio_latency(v) : std::nullopt;
}

// Not noexcept like its neighbours, because reading the challenge may allocate.
std::optional<AuthChallenge> reply_challenge(const zel_http_msg *reply) {
  const char *v = value_of(reply, "WWW-Authenticate");
  return v ? parse_www_authenticate(v) : std::nullopt;
}

} // namespace zel
