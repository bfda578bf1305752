// Session description of the ANNOUNCE request and the parsing of the
// speaker's SETUP reply: bytes in, bytes out, no session state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/stream_format.h"

namespace zel {

inline constexpr size_t kSdpBufferSize = 1024;

// The stream every session announces (runtime/stream_format.h).
inline constexpr int kFramesPerPacket = static_cast<int>(kStreamFramesPerPacket);
inline constexpr int kSampleRate = static_cast<int>(kStreamSampleRate);
inline constexpr int kBitDepth = static_cast<int>(kStreamBitsPerSample);
inline constexpr int kChannels = static_cast<int>(kStreamChannels);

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

struct TransportPorts {
  uint16_t server_port;
  uint16_t control_port;
  uint16_t timing_port;
};

// Reads server_port, control_port and timing_port from a Transport header
// value. Each runs up to the next ";" or the end of the value, in any order;
// an absent parameter gives 0, as does one without leading digits.
TransportPorts parse_transport(const char *value);

} // namespace zel
