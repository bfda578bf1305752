// WAV file reader: reads a local RIFF/WAVE file whose samples are already
// 44,100 Hz, signed 16-bit, 2-channel little-endian PCM straight from the file,
// without decoding. It offers the same nine operations as every audio reader
// and lives inside the decoding reader (audio/audio_reader.h), which tries it
// before it falls back to FFmpeg.
//
// Prototype object: the exported object WaveAudioReader_ (declared in
// audio/reader_prototypes.h) holds the operation table and the fields in their
// initial state (all zero); an instance is a copy of it, and the operations
// are called through the instance's own slots with the instance as first
// argument:
//   struct WaveAudioReader_ r = WaveAudioReader_;
//   WaveAudioReader_WaveAudioReader(&r, 1);
//   if (r.Initialize(&r, path) && r.Validate(&r)) n = r.ReadData(&r, buf, 5632);
//   WaveAudioReader_WaveAudioReader(&r, 2);
//
// Units: positions and sizes are bytes of the output PCM (176,400 a second),
// progress and duration whole seconds. A reader has no lock: one thread at a
// time (the client calls it under its own mutex).
#pragma once

#include <cstdint>
#include <cstdio>
#include <tuple>

#include "runtime/stream_format.h"
#include "zelcast/export.h"

namespace zel {
// The output format's bytes per second and per frame (runtime/stream_format.h).
inline constexpr int64_t kPcmBytesPerSecond = kStreamBytesPerSecond;
inline constexpr int64_t kPcmBytesPerFrame = kStreamBytesPerFrame;
} // namespace zel

struct WaveAudioReader_ {
  // The reader interface, in slot order.
  // 1: opens the path for reading. 1 opened, 0 failed.
  uint32_t (*Initialize)(WaveAudioReader_ *self, const char *path);
  // 2: scans the chunks; 1 when the file is PCM, 2 channels, 44,100 Hz, 16
  // bits, block alignment 4, and positions it at the first sample. Runs the
  // scan once; later calls return the first result.
  uint32_t (*Validate)(WaveAudioReader_ *self);
  // 3: the data chunk's size in bytes.
  int64_t (*GetDataSize)(WaveAudioReader_ *self);
  // 4: copies up to `length` bytes (cut to whole frames) of samples into
  // `buffer`; returns the count, 0 at the end of the data chunk.
  int64_t (*ReadData)(WaveAudioReader_ *self, void *buffer, int64_t length);
  // 5: bytes delivered since the first sample, or set by the last seek.
  int64_t (*GetDataPosition)(WaveAudioReader_ *self);
  // 6: moves reading to `position` bytes (cut to whole frames) after the
  // first sample. 1 done, 0 failed.
  uint32_t (*SetDataPosition)(WaveAudioReader_ *self, int64_t position);
  // 7: data size ÷ 176,400.
  int64_t (*GetDuration)(WaveAudioReader_ *self);
  // 8: SetDataPosition(seconds × 176,400) through the instance's own slot.
  uint32_t (*SetProgress)(WaveAudioReader_ *self, int64_t seconds);
  // 9: position ÷ 176,400.
  int64_t (*GetProgress)(WaveAudioReader_ *self);

  FILE *file;            // the open file; null before Initialize and after destruction
  int64_t file_size;     // length of the file in bytes
  int64_t data_offset;   // file offset of the first sample byte
  int64_t data_size;     // the data chunk's declared size in bytes
  int64_t data_position; // bytes delivered since the first sample, or the last seek
  uint8_t format_ok;     // 1 when validation accepted the file
  uint8_t validated;     // 1 once Validate has finished
};

// Results of the readers' Initialize, Validate and SetDataPosition (both
// readers, every slot that gives a yes or no).
inline constexpr uint32_t ZEL_READER_FAILED = 0;
inline constexpr uint32_t ZEL_READER_OK = 1;

ZEL_EXTERN_C_BEGIN

// Mode 1 constructs (nothing to do) and mode 2 destroys (closes the file);
// both return the reader. Any other mode, or a null reader, returns null and
// does nothing. The object's memory stays the caller's.
ZEL_EXPORT WaveAudioReader_ *WaveAudioReader_WaveAudioReader(WaveAudioReader_ *self,
                                                             int32_t mode) ZEL_NOEXCEPT;

// The operations behind the prototype's slots. Every one except
// GetDataPosition returns 0 unless Validate has accepted the file.
ZEL_EXPORT uint32_t WaveAudioReader_Initialize(WaveAudioReader_ *self, const char *path) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t WaveAudioReader_Validate(WaveAudioReader_ *self) ZEL_NOEXCEPT;
ZEL_EXPORT int64_t WaveAudioReader_GetDataSize(WaveAudioReader_ *self) ZEL_NOEXCEPT;
ZEL_EXPORT int64_t WaveAudioReader_ReadData(WaveAudioReader_ *self, void *buffer,
                                            int64_t length) ZEL_NOEXCEPT;
ZEL_EXPORT int64_t WaveAudioReader_GetDataPosition(WaveAudioReader_ *self) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t WaveAudioReader_SetDataPosition(WaveAudioReader_ *self, int64_t position) ZEL_NOEXCEPT;
ZEL_EXPORT int64_t WaveAudioReader_GetDuration(WaveAudioReader_ *self) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t WaveAudioReader_SetProgress(WaveAudioReader_ *self, int64_t seconds) ZEL_NOEXCEPT;
ZEL_EXPORT int64_t WaveAudioReader_GetProgress(WaveAudioReader_ *self) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END

namespace zel {

// A reader prototype (both readers have the same slots): every field zero
// except the operation table, filled from `ops` in slot order, Initialize
// to GetProgress.
template <class Reader, auto... ops> constexpr Reader reader_prototype() {
  static_assert(sizeof...(ops) == 9, "one function for each of the nine slots");
  Reader p{};
  std::tie(p.Initialize, p.Validate, p.GetDataSize, p.ReadData, p.GetDataPosition, p.SetDataPosition,
           p.GetDuration, p.SetProgress, p.GetProgress) = std::tuple(ops...);
  return p;
}

} // namespace zel
