// Feeds arbitrary bytes to the reading of a speaker's reply: once loaded as
// a whole reply the way the connection hands it over, once as a single
// header value to each value reader. Besides memory safety it checks that
// what the readers accept keeps their rules: a usable Transport has a
// server port, an Audio-Latency is within 5 s and was plain digits, a
// session id holds no parameter.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/http_msg.h"
#include "http/http_parser.h"
#include "rtsp/rtsp_reply.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool plain_digits(std::string_view v) {
  while (!v.empty() && v.front() == ' ')
    v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ')
    v.remove_suffix(1);
  if (v.empty()) return false;
  for (char ch : v)
    if (ch < '0' || ch > '9') return false;
  return true;
}

void read_value(std::string_view v) {
  if (auto latency = zel::read_audio_latency(v))
    require(*latency <= zel::kMaxAudioLatencyFrames && plain_digits(v));
  if (auto cseq = zel::read_cseq(v)) require(v.find_first_of("0123456789") != std::string_view::npos);
  std::string_view session = zel::read_session(v);
  require(session.find(';') == std::string_view::npos && session.size() <= v.size());
  zel::read_transport(v);
}

void read_reply(const uint8_t *data, size_t size) {
  zel_http_msg *m = zel_http_msg_new();
  if (!m) std::abort();
  zel_http_msg_set_protocol_identifier(m, "RTSP");
  if (zel_http_msg_load(m, data, static_cast<uint32_t>(size)) == ZEL_HTTP_LOAD_OK) {
    zel::reply_status(m);
    zel::reply_cseq(m);
    zel::reply_session(m);
    if (auto ports = zel::reply_transport(m))
      require(ports->server_port != 0 && zel::reply_transport_text(m));
    if (auto latency = zel::reply_audio_latency(m)) require(*latency <= zel::kMaxAudioLatencyFrames);
    if (auto challenge = zel::reply_challenge(m))
      require(challenge->scheme == zel::AuthScheme::basic || !challenge->nonce.empty());
  }
  zel_http_msg_release(m);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > UINT32_MAX) return 0;
  read_value({reinterpret_cast<const char *>(data), size});
  read_reply(data, size);
  return 0;
}
