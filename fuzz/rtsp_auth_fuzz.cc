// Feeds arbitrary text to the parser of a speaker's password challenge (the
// WWW-Authenticate value of a 401 reply). Besides memory safety it checks
// that a Digest challenge it accepts has a nonce, and that the answer it
// computes stays one header line whose quoted values end where they should.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rtsp/rtsp_auth.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto challenge = zel::parse_www_authenticate(text);
  if (!challenge) return 0;
  if (challenge->scheme == zel::AuthScheme::basic) return 0;
  require(!challenge->nonce.empty());
  // Read back, the answer gives the same nonce, less the line breaks that
  // quoting drops.
  std::string nonce;
  for (char ch : challenge->nonce)
    if (ch != '\r' && ch != '\n') nonce.push_back(ch);
  zel::RtspAuth auth(std::move(*challenge), "secret");
  std::string header = auth.header("OPTIONS", "*");
  require(header.find_first_of("\r\n") == std::string::npos);
  auto again = zel::parse_www_authenticate(header);
  require(!nonce.empty() ? again && again->nonce == nonce : true);
  return 0;
}
