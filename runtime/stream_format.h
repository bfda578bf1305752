// The one audio format of every stream the library sends: 44,100 Hz, signed
// 16-bit, 2-channel little-endian PCM, cut into packets of 352 frames. The
// reader produces it, the pump reads and paces it, the packets and the
// session description announce it; every module takes its figures from here.
#pragma once

#include <cstdint>

namespace zel {

inline constexpr uint32_t kStreamSampleRate = 44100;
inline constexpr uint32_t kStreamBitsPerSample = 16;
inline constexpr uint32_t kStreamChannels = 2;
inline constexpr uint32_t kStreamFramesPerPacket = 352;
// Derived: 4 bytes a frame, 176,400 bytes a second, 1,408 bytes a packet.
inline constexpr uint32_t kStreamBytesPerFrame = kStreamChannels * kStreamBitsPerSample / 8;
inline constexpr uint32_t kStreamBytesPerSecond = kStreamSampleRate * kStreamBytesPerFrame;
inline constexpr uint32_t kStreamBytesPerPacket = kStreamFramesPerPacket * kStreamBytesPerFrame;

static_assert(kStreamBytesPerFrame == 4 && kStreamBytesPerSecond == 176400 && kStreamBytesPerPacket == 1408);

} // namespace zel
