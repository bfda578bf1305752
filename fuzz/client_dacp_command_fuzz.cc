// Any bytes as a remote-control request: loaded as an HTTP message whose URI
// and Active-Remote header go to the command reader, and also taken raw (URI
// up to the first zero byte, Active-Remote after it). Besides memory safety
// it checks that a command comes only with the session's Active-Remote, that
// the code is one of the table's and that a value is short, comes only with a
// volume and holds no space, CR or LF.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/dacp_command.h"
#include "http/http_msg.h"
#include "http/http_parser.h"

namespace {

// The Active-Remote value of the seed requests.
constexpr uint32_t kSessionRemote = 1986535575u;

void require(bool ok) {
  if (!ok) std::abort();
}

void check(const char *uri, const char *remote, uint32_t expected) {
  zel::DacpCommand c = zel::dacp_command_parse(uri, remote, expected);
  require(c.code >= 0 && c.code <= DACP_CMD_VOLUME);
  size_t n = strnlen(c.value, sizeof c.value);
  require(n < sizeof c.value);
  if (c.code == 0) return;
  require(zel::dacp_remote_matches(remote, expected));
  require(c.code == DACP_CMD_VOLUME || n == 0);
  require(std::strcspn(c.value, " \r\n") == n);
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
