// Fuzzes the WAV reader's chunk scan and the reads and seeks that follow it:
// any bytes must be accepted or refused without a crash, an overread or an
// endless loop, and an accepted file reads no more than its data chunk.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/reader_prototypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // fmemopen reads from the buffer without writing to it.
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
  if (!f) return 0;
  struct WaveAudioReader_ r = WaveAudioReader_;
  WaveAudioReader_WaveAudioReader(&r, 1);
  r.file = f;
  r.file_size = static_cast<int64_t>(size);
  if (r.Validate(&r)) {
    if (r.data_offset < 8 || r.data_offset > r.file_size || r.data_size > r.file_size - r.data_offset)
      abort();
    uint8_t buf[5632];
    int64_t total = 0;
    for (int64_t n; (n = r.ReadData(&r, buf, sizeof buf)) > 0;)
      total += n;
    if (total > r.data_size || total % 4 != 0) abort();
    r.SetProgress(&r, 0);
    r.SetDataPosition(&r, static_cast<int64_t>(size / 2));
    total = r.ReadData(&r, buf, sizeof buf);
    if (total < 0 || total > static_cast<int64_t>(sizeof buf)) abort();
  }
  WaveAudioReader_WaveAudioReader(&r, 2);
  return 0;
}
