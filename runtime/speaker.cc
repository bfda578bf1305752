// The speaker record that the client fills in during session setup and the
// audio sender reads while streaming.
#include "runtime/speaker.h"

#include <atomic>
#include <cstring>

#include "runtime/memory.h"

namespace {

// The numeric fields are set on the caller's thread and read on the sender's
// threads; relaxed atomic access keeps each read whole.
template <class T> void store(T &field, T value) noexcept {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
template <class T> T load(T &field) noexcept {
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

} // namespace

#define ZEL_SPEAKER_FIELD(type, field)                                                                       \
  void zel_speaker_set_##field(zel_speaker *speaker, type value) noexcept {                                  \
    if (speaker) store(speaker->field, value);                                                               \
  }                                                                                                          \
  type zel_speaker_get_##field(zel_speaker *speaker) noexcept {                                              \
    return speaker ? load(speaker->field) : 0;                                                               \
  }

extern "C" {

zel_speaker *zel_speaker_new(void) noexcept {
  auto *speaker = static_cast<zel_speaker *>(zel::zel_calloc(sizeof(zel_speaker)));
  if (speaker) speaker->ref_count = 1;
  return speaker;
}

zel_speaker *zel_speaker_clone(zel_speaker *speaker) noexcept {
  if (speaker) zel::ref_acquire(speaker->ref_count);
  return speaker;
}

void zel_speaker_release(zel_speaker *speaker) noexcept {
  if (speaker && zel::ref_drop(speaker->ref_count)) zel_free(speaker);
}

void zel_speaker_set_ip(zel_speaker *speaker, const char *ip) noexcept {
  if (!speaker) return;
  std::memset(speaker->ip, 0, sizeof speaker->ip);
  if (ip) std::memcpy(speaker->ip, ip, strnlen(ip, sizeof speaker->ip - 1));
}

const char *zel_speaker_get_ip(zel_speaker *speaker) noexcept {
  return speaker ? speaker->ip : "";
}

ZEL_SPEAKER_FIELD(uint16_t, server_port)
ZEL_SPEAKER_FIELD(uint16_t, ctrl_port)
ZEL_SPEAKER_FIELD(uint16_t, timing_port)
ZEL_SPEAKER_FIELD(uint32_t, latency)
ZEL_SPEAKER_FIELD(uint32_t, sample_rate)
ZEL_SPEAKER_FIELD(uint8_t, streaming)

} // extern "C"
