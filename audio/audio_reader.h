// Decoding audio reader: turns a local path or any URL that FFmpeg opens into
// 44,100 Hz, signed 16-bit, 2-channel little-endian PCM (176,400 bytes a
// second) behind the nine-operation reader interface. It embeds a WAV reader
// (audio/wave_reader.h) and tries it first, so a file already in that form is
// read straight from disk; anything else is demultiplexed, decoded and, where
// needed, converted with libswresample.
//
// Prototype object: the exported object AudioReader_ (declared in
// audio/reader_prototypes.h) holds the operation table and the fields in their
// initial state (all zero); an instance is a copy of it. The client's sequence:
//   AudioReader_ *r = zel::audio_reader_new();        // copy + construct
//   if (!r->Initialize(r, path)) -> result 7 (cannot open)
//   if (!r->Validate(r))         -> result 8 (cannot use)
//   r->SetProgress(r, start_seconds);                  // optional
//   n = r->ReadData(r, buf, 5632);                     // every pump tick; 0 = end
//   zel::audio_reader_delete(r);                       // destroy + free
// The same by hand: allocate sizeof(struct AudioReader_), copy the prototype
// AudioReader_ into it, AudioReader_AudioReader(r, 1); at the end
// AudioReader_AudioReader(r, 2) and free the memory.
//
// Threads: a reader has no lock; use it from one thread at a time (the client
// holds its mutex around every call). An initialised reader must not be moved
// or copied: FFmpeg's interrupt callback points at it. Blocking network I/O
// inside one operation (opening, probing, reading one packet, seeking) is cut
// short after kIoTimeoutMs.
#pragma once

#include <cstdint>

#include "audio/wave_reader.h"
#include "zelcast/export.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

struct AudioReader_ {
  // The reader interface, in slot order (see WaveAudioReader_ for each
  // operation's contract; the results are the same).
  uint32_t (*Initialize)(AudioReader_ *self, const char *path);
  uint32_t (*Validate)(AudioReader_ *self);
  int64_t (*GetDataSize)(AudioReader_ *self);
  int64_t (*ReadData)(AudioReader_ *self, void *buffer, int64_t length);
  int64_t (*GetDataPosition)(AudioReader_ *self);
  uint32_t (*SetDataPosition)(AudioReader_ *self, int64_t position);
  int64_t (*GetDuration)(AudioReader_ *self);
  uint32_t (*SetProgress)(AudioReader_ *self, int64_t seconds);
  int64_t (*GetProgress)(AudioReader_ *self);

  WaveAudioReader_ wav;        // the WAV reader tried first
  uint8_t use_wav;             // 1: slots 3 to 9 forward to `wav`
  uint8_t *pcm_buffer;         // converted PCM waiting to be delivered (zel_malloc)
  int64_t pcm_fill;            // bytes in pcm_buffer
  int64_t pcm_offset;          // bytes of pcm_buffer already delivered
  int64_t data_size;           // PCM bytes of the whole source; 0 when unknown
  int64_t data_position;       // PCM bytes delivered since the start or the last seek
  uint8_t valid;               // 1 when Validate succeeded on the decoding path
  uint8_t validated;           // 1 once Validate has run on the decoding path
  AVFormatContext *format_ctx; // the opened input
  AVCodecContext *codec_ctx;   // decoder of the chosen audio stream (owned here)
  SwrContext *resampler;       // null while frames are already 44,100 Hz s16 stereo
  AVFrame *frame;              // reused for every decoded frame

  // Decoding state beyond the table above.
  AVPacket *packet;       // reused for every demultiplexed packet
  int64_t pcm_capacity;   // bytes allocated at pcm_buffer
  int64_t io_deadline_us; // monotonic time at which blocking I/O gives up; 0 none
  int32_t stream_index;   // the audio stream decoded; other streams' packets are dropped
  int32_t conv_format;    // sample format, rate and channel count the conversion
  int32_t conv_rate;      //   was set up for; a frame that differs sets it up again
  int32_t conv_channels;
  uint8_t input_ended;       // the demultiplexer has no more packets; decoder is draining
  uint8_t decoder_drained;   // the decoder has given its last frame
  uint8_t resampler_flushed; // the resampler's buffered tail has been delivered
  // Set by the owner before Initialize: while the byte it points at is
  // nonzero, every blocking wait of the reader gives up (another thread's
  // disconnect). Null: none.
  const uint8_t *abort_flag;
  uint8_t owns_pipe; // 1 while pipe_fd is a FIFO opened here and read by FFmpeg
  int32_t pipe_fd;
};

ZEL_EXTERN_C_BEGIN

// Process-wide: 0 until the first AudioReader_Initialize, then the kernel
// thread id of the thread that did FFmpeg's one-time network set-up.
ZEL_EXPORT extern int32_t gInitialized;

// Mode 1 constructs: copies the WaveAudioReader_ prototype into `wav` and
// constructs it. Mode 2 destroys: closes the WAV reader's file and frees the
// PCM buffer, frame, packet, resampler, decoder and input (each cleared). Both
// return the reader; any other mode or a null reader returns null and does
// nothing. The object's own memory stays the caller's.
ZEL_EXPORT AudioReader_ *AudioReader_AudioReader(AudioReader_ *self, int32_t mode) ZEL_NOEXCEPT;

// 1 opened (as a valid WAV file or as an FFmpeg input), 0 failed. The first
// call in the process does FFmpeg's one-time set-up. A FIFO is opened without
// waiting for a writer and fails when no byte comes within kIoTimeoutMs (or
// the abort flag is raised); it is then read through FFmpeg. Calling it again on the
// same reader first releases what the previous source held.
ZEL_EXPORT uint32_t AudioReader_Initialize(AudioReader_ *self, const char *path) ZEL_NOEXCEPT;
// 1 usable: an audio stream was found, its decoder opened and the conversion
// to 44,100 Hz s16 stereo set up. 0 otherwise. Returns 1 at once for a WAV.
ZEL_EXPORT uint32_t AudioReader_Validate(AudioReader_ *self) ZEL_NOEXCEPT;
// Total PCM bytes from the input's duration; 0 when unknown or not valid.
ZEL_EXPORT int64_t AudioReader_GetDataSize(AudioReader_ *self) ZEL_NOEXCEPT;
// Writes up to `length` bytes (cut to a multiple of 4) of PCM to `buffer` and
// returns the count. Fewer than asked only at the end of the source, after a
// read error or an allocation failure; 0 means the source has ended.
ZEL_EXPORT int64_t AudioReader_ReadData(AudioReader_ *self, void *buffer, int64_t length) ZEL_NOEXCEPT;
ZEL_EXPORT int64_t AudioReader_GetDataPosition(AudioReader_ *self) ZEL_NOEXCEPT;
// Seeks the input to the time of `position` (a backward seek to the nearest
// point the input allows). 1 done and the position set, 0 failed (position
// unchanged). PCM decoded before the seek is still delivered first.
ZEL_EXPORT uint32_t AudioReader_SetDataPosition(AudioReader_ *self, int64_t position) ZEL_NOEXCEPT;
ZEL_EXPORT int64_t AudioReader_GetDuration(AudioReader_ *self) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t AudioReader_SetProgress(AudioReader_ *self, int64_t seconds) ZEL_NOEXCEPT;
ZEL_EXPORT int64_t AudioReader_GetProgress(AudioReader_ *self) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END

namespace zel {

// How long one blocking FFmpeg operation may wait on the network.
inline constexpr int64_t kIoTimeoutMs = 5000;

// Allocates a reader with zel_malloc, copies the prototype into it and
// constructs it. Null when memory runs out.
AudioReader_ *audio_reader_new() noexcept;
// Destroys and frees a reader from audio_reader_new; null does nothing.
void audio_reader_delete(AudioReader_ *reader) noexcept;

// Test hook: replaces kIoTimeoutMs for readers initialised afterwards
// (a value <= 0 restores it).
void audio_reader_set_io_timeout_for_test(int64_t ms) noexcept;

} // namespace zel
