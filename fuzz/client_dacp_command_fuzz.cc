// Any bytes as a remote-control request: loaded as an HTTP message whose URI
// and Active-Remote header go to the request reader, and also taken raw (URI
// up to the first zero byte, Active-Remote after it). Besides memory safety
// it checks that anything is asked only with the session's Active-Remote,
// that a command has between one and the most events, each of a known code,
// and that every text is terminated and holds no control character.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/dacp_command.h"
#include "http/http_msg.h"
#include "http/http_parser.h"
#include "zelcast/zelcast.h"

namespace {

// The Active-Remote value of the seed requests.
constexpr uint32_t kSessionRemote = 1986535575u;

void require(bool ok) {
  if (!ok) std::abort();
}

bool known_event(uint32_t code) {
  return (code >= ZELCAST_EVENT_PREVIOUS && code <= ZELCAST_EVENT_PLAYPAUSE) ||
         code == ZELCAST_EVENT_VOLUME ||
         (code >= ZELCAST_EVENT_REMOTE_PLAY && code <= ZELCAST_EVENT_REMOTE_PROPERTY) ||
         code == ZELCAST_EVENT_REMOTE_OTHER;
}

void require_text(const char (&text)[zel::kDacpValueBytes]) {
  size_t n = strnlen(text, sizeof text);
  require(n < sizeof text);
  for (size_t i = 0; i < n; ++i)
    require(static_cast<unsigned char>(text[i]) >= 0x20);
}

void check(const char *uri, const char *remote, uint32_t expected) {
  zel::DacpRequest r = zel::dacp_request_parse(uri, remote, expected);
  require_text(r.properties);
  if (r.kind == zel::DacpKind::none) return;
  require(zel::dacp_remote_matches(remote, expected));
  if (r.kind != zel::DacpKind::command) return require(r.count == 0);
  require(r.count >= 1 && r.count <= zel::kDacpMaxEvents);
  for (uint32_t i = 0; i < r.count; ++i) {
    require(known_event(r.events[i].code));
    require_text(r.events[i].text);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 64 * 1024) return 0;
  zel_http_msg *m = zel_http_msg_new();
  if (!m) std::abort();
  zel_http_msg_set_protocol_identifier(m, "HTTP");
  if (zel_http_msg_load(m, data, static_cast<uint32_t>(size)) == 0) {
    const char *remote = zel_http_header_get_value_by(zel_http_msg_get_header(m), "Active-Remote");
    check(zel_http_msg_get_request_uri(m), remote, kSessionRemote);
    check(zel_http_msg_get_request_uri(m), remote, 0);
  }
  zel_http_msg_release(m);

  std::string raw(reinterpret_cast<const char *>(data), size);
  size_t zero = raw.find('\0');
  const char *remote = zero == std::string::npos ? nullptr : raw.c_str() + zero + 1;
  check(raw.c_str(), remote, kSessionRemote);
  return 0;
}
