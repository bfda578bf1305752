// The speaker record shared by the client and the audio sender: where the
// speaker is, its ports, latency and sample rate, and whether it streams.
#pragma once

#include <cstdint>

#include "runtime/ref.h"
#include "zelcast/export.h"

ZEL_EXTERN_C_BEGIN

struct zel_speaker {
  uint32_t ref_count;
  char ip[32];          // dotted IPv4 text, at most 31 characters
  uint16_t server_port; // audio packets (from the SETUP reply)
  uint16_t ctrl_port;   // sync packets (from the SETUP reply)
  uint16_t timing_port; // timing requests (from the SETUP reply)
  uint32_t latency;     // frames
  uint32_t sample_rate;
  uint8_t streaming; // 1 once session setup has completed
};

// New record, all fields zero, one reference; null when out of memory.
ZEL_EXPORT zel_speaker *zel_speaker_new(void) ZEL_NOEXCEPT;
ZEL_EXPORT zel_speaker *zel_speaker_clone(zel_speaker *speaker) ZEL_NOEXCEPT;
// Drops a reference; the last frees the record. Null does nothing.
ZEL_EXPORT void zel_speaker_release(zel_speaker *speaker) ZEL_NOEXCEPT;

// Copies at most 31 characters of `ip` (null clears it).
ZEL_EXPORT void zel_speaker_set_ip(zel_speaker *speaker, const char *ip) ZEL_NOEXCEPT;
// The stored text; owned by the record.
ZEL_EXPORT const char *zel_speaker_get_ip(zel_speaker *speaker) ZEL_NOEXCEPT;

// Plain field access. The numeric fields may be read on one thread while
// another sets them; each access is atomic on its own.
ZEL_EXPORT void zel_speaker_set_server_port(zel_speaker *speaker, uint16_t port) ZEL_NOEXCEPT;
ZEL_EXPORT uint16_t zel_speaker_get_server_port(zel_speaker *speaker) ZEL_NOEXCEPT;
ZEL_EXPORT void zel_speaker_set_ctrl_port(zel_speaker *speaker, uint16_t port) ZEL_NOEXCEPT;
ZEL_EXPORT uint16_t zel_speaker_get_ctrl_port(zel_speaker *speaker) ZEL_NOEXCEPT;
ZEL_EXPORT void zel_speaker_set_timing_port(zel_speaker *speaker, uint16_t port) ZEL_NOEXCEPT;
ZEL_EXPORT uint16_t zel_speaker_get_timing_port(zel_speaker *speaker) ZEL_NOEXCEPT;
ZEL_EXPORT void zel_speaker_set_latency(zel_speaker *speaker, uint32_t latency) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t zel_speaker_get_latency(zel_speaker *speaker) ZEL_NOEXCEPT;
ZEL_EXPORT void zel_speaker_set_sample_rate(zel_speaker *speaker, uint32_t sample_rate) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t zel_speaker_get_sample_rate(zel_speaker *speaker) ZEL_NOEXCEPT;
ZEL_EXPORT void zel_speaker_set_streaming(zel_speaker *speaker, uint8_t streaming) ZEL_NOEXCEPT;
ZEL_EXPORT uint8_t zel_speaker_get_streaming(zel_speaker *speaker) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END

ZEL_REF_OPS(zel_speaker, zel_speaker_clone, zel_speaker_release);
