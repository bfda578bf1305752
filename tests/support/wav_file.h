// The canonical 44-byte header of a 44,100 Hz 16-bit stereo WAV file, for
// tests and benchmarks that write their own sources.
#pragma once

#include <cstdint>
#include <string>

namespace zel::test {

inline std::string wav_header(uint32_t frames) {
  std::string h;
  auto le32 = [&h](uint32_t v) {
    for (int s = 0; s < 32; s += 8)
      h.push_back(static_cast<char>(v >> s));
  };
  auto le16 = [&h](uint16_t v) {
    h.push_back(static_cast<char>(v));
    h.push_back(static_cast<char>(v >> 8));
  };
  h += "RIFF";
  le32(36 + frames * 4);
  h += "WAVEfmt ";
  le32(16);
  le16(1);     // integer PCM
  le16(2);     // channels
  le32(44100); // frames a second
  le32(176400);
  le16(4);
  le16(16);
  h += "data";
  le32(frames * 4);
  return h;
}

} // namespace zel::test
