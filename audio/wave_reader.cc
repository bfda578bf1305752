// WAV file reader: validates the chunk layout of a RIFF/WAVE file and, when
// its samples are already 44,100 Hz s16 stereo PCM, copies them straight from
// the file into the caller's buffer.
#include "audio/wave_reader.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>

namespace {

using zel::kPcmBytesPerFrame;
using zel::kPcmBytesPerSecond;

// A chunk header (identifier and size) plus the format fields the scan
// checks: the most the scan needs from any chunk start.
constexpr size_t kChunkPeek = 24;
constexpr size_t kMinChunkRead = 12;
constexpr size_t kChunkHeader = 8;
// A real file has a handful of chunks before its samples; a scan that has
// stepped over this many (a file of zeros is one empty chunk after another)
// gives up.
constexpr int kMaxChunks = 256;

uint16_t le16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool ready(const WaveAudioReader_ *r) {
  return r && r->validated && r->format_ok;
}

// Only integer PCM, 2 channels, 44,100 Hz, block alignment 4 and 16 bits per
// sample can be sent without conversion. `chunk` holds `n` bytes from the
// format chunk's first byte.
bool format_acceptable(const uint8_t *chunk, size_t n) {
  if (n < kChunkPeek) return false;
  // PCM (format 1) in the stream's own channels, rate, frame size and depth.
  return le16(chunk + 8) == 1 && le16(chunk + 10) == zel::kStreamChannels &&
         le32(chunk + 12) == zel::kStreamSampleRate && le16(chunk + 20) == zel::kStreamBytesPerFrame &&
         le16(chunk + 22) == zel::kStreamBitsPerSample;
}

// Walks the chunks from offset 0 until the data chunk. Chunks follow one
// another exactly at the end of the previous body (no pad byte), and a "RIFF"
// header is entered wherever it stands. Returns true with the file at the
// first sample.
bool scan(WaveAudioReader_ *r) {
  int64_t start = 0;
  bool format_seen = false;
  for (int chunks = 0; chunks < kMaxChunks; ++chunks) {
    if (fseeko(r->file, static_cast<off_t>(start), SEEK_SET) != 0) return false;
    uint8_t chunk[kChunkPeek] = {};
    size_t n = fread(chunk, 1, sizeof chunk, r->file);
    // A data chunk of no samples may end the file right after its header.
    bool data = n >= kChunkHeader && memcmp(chunk, "data", 4) == 0;
    if (n < kMinChunkRead && !data) return false;
    int64_t end = start + 8 + le32(chunk + 4);
    if (end > r->file_size) return false;
    if (memcmp(chunk, "fmt ", 4) == 0) {
      if (!format_acceptable(chunk, n)) return false;
      format_seen = true;
      start = end;
    } else if (memcmp(chunk, "RIFF", 4) == 0) {
      if (memcmp(chunk + 8, "WAVE", 4) != 0) return false;
      start += 12;
    } else if (memcmp(chunk, "data", 4) == 0) {
      r->data_offset = start + 8;
      r->data_size = le32(chunk + 4);
      if (!format_seen) return false;
      return fseeko(r->file, static_cast<off_t>(r->data_offset), SEEK_SET) == 0;
    } else {
      start = end;
    }
  }
  return false;
}

} // namespace

extern "C" {

WaveAudioReader_ *WaveAudioReader_WaveAudioReader(WaveAudioReader_ *self, int32_t mode) noexcept {
  if (!self) return nullptr;
  if (mode == 1) return self;
  if (mode != 2) return nullptr;
  if (self->file) fclose(self->file);
  self->file = nullptr;
  return self;
}

uint32_t WaveAudioReader_Initialize(WaveAudioReader_ *self, const char *path) noexcept {
  if (!self || !path) return ZEL_READER_FAILED;
  // A second Initialize starts over with the new file.
  if (self->file) fclose(self->file);
  self->file = nullptr;
  self->file_size = self->data_offset = self->data_size = self->data_position = 0;
  self->format_ok = self->validated = 0;
  // Only a regular file: opening a FIFO would wait for a writer, and the
  // scan needs to seek.
  struct stat st {};
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return ZEL_READER_FAILED;
  self->file = fopen(path, "rb");
  if (!self->file) return ZEL_READER_FAILED;
  if (fseeko(self->file, 0, SEEK_END) != 0) return ZEL_READER_FAILED;
  off_t size = ftello(self->file);
  if (size < 0) return ZEL_READER_FAILED;
  self->file_size = size;
  return ZEL_READER_OK;
}

uint32_t WaveAudioReader_Validate(WaveAudioReader_ *self) noexcept {
  if (!self || !self->file) return ZEL_READER_FAILED;
  if (self->validated) return self->format_ok;
  self->format_ok = scan(self) ? ZEL_READER_OK : ZEL_READER_FAILED;
  self->validated = 1;
  return self->format_ok;
}

int64_t WaveAudioReader_GetDataSize(WaveAudioReader_ *self) noexcept {
  return ready(self) ? self->data_size : 0;
}

int64_t WaveAudioReader_ReadData(WaveAudioReader_ *self, void *buffer, int64_t length) noexcept {
  if (!ready(self) || !buffer || length <= 0) return 0;
  // Reading ends with the data chunk: whatever chunks follow it are not audio.
  int64_t left = self->data_size - self->data_position;
  if (length > left) length = left;
  length -= length % kPcmBytesPerFrame;
  if (length <= 0) return 0;
  size_t got = fread(buffer, 1, static_cast<size_t>(length), self->file);
  // A file cut short mid-frame must not leave the stream between frames.
  got -= got % kPcmBytesPerFrame;
  self->data_position += static_cast<int64_t>(got);
  return static_cast<int64_t>(got);
}

int64_t WaveAudioReader_GetDataPosition(WaveAudioReader_ *self) noexcept {
  return self ? self->data_position : 0;
}

uint32_t WaveAudioReader_SetDataPosition(WaveAudioReader_ *self, int64_t position) noexcept {
  if (!ready(self) || position < 0 || position > INT64_MAX - self->data_offset) return ZEL_READER_FAILED;
  position -= position % kPcmBytesPerFrame;
  if (fseeko(self->file, static_cast<off_t>(self->data_offset + position), SEEK_SET) == 0) {
    self->data_position = position;
    return ZEL_READER_OK;
  }
  off_t at = ftello(self->file);
  int64_t actual = at < 0 ? 0 : at - self->data_offset;
  self->data_position = actual < 0 ? 0 : actual;
  return ZEL_READER_FAILED;
}

int64_t WaveAudioReader_GetDuration(WaveAudioReader_ *self) noexcept {
  return ready(self) ? self->data_size / kPcmBytesPerSecond : 0;
}

uint32_t WaveAudioReader_SetProgress(WaveAudioReader_ *self, int64_t seconds) noexcept {
  if (!ready(self) || seconds < 0 || seconds > INT64_MAX / kPcmBytesPerSecond) return 0;
  auto seek = self->SetDataPosition ? self->SetDataPosition : WaveAudioReader_SetDataPosition;
  return seek(self, seconds * kPcmBytesPerSecond);
}

int64_t WaveAudioReader_GetProgress(WaveAudioReader_ *self) noexcept {
  return ready(self) ? self->data_position / kPcmBytesPerSecond : 0;
}

// Exported under the type's own name (audio/reader_prototypes.h); from here
// on the plain name is the object.
ZEL_EXPORT extern const struct WaveAudioReader_ WaveAudioReader_ =
    zel::reader_prototype<struct WaveAudioReader_, WaveAudioReader_Initialize, WaveAudioReader_Validate,
                          WaveAudioReader_GetDataSize, WaveAudioReader_ReadData,
                          WaveAudioReader_GetDataPosition, WaveAudioReader_SetDataPosition,
                          WaveAudioReader_GetDuration, WaveAudioReader_SetProgress,
                          WaveAudioReader_GetProgress>();

} // extern "C"
