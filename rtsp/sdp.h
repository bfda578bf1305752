// The session description that the ANNOUNCE request carries: the stream's
// payload (AppleLossless or L16 PCM) and, for an encrypted stream, the
// wrapped AES key and IV. Bytes out only.
#pragma once

#include <cstddef>

namespace zel {

inline constexpr size_t kSdpBufferSize = 1024;

struct SdpParams {
  bool alac;           // AppleLossless payload, else L16 PCM
  bool encrypt;        // adds the wrapped key and IV lines
  const char *self_ip; // our address on the RTSP connection
  const char *peer_ip; // the speaker's address
  const char *aes_key; // Base64 of the RSA-wrapped AES key (encrypt only)
  const char *aes_iv;  // Base64 of the AES IV (encrypt only)
};

// Formats the description into `out` (kSdpBufferSize bytes, zero-filled
// first, always zero-terminated). Returns the text's length.
size_t build_sdp(const SdpParams &params, char (&out)[kSdpBufferSize]);

} // namespace zel
