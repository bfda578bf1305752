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
struct AVIOContext;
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

  // Exact positioning. Positions are counted in samples of the source at
  // index_rate from the first sample a linear decode delivers (index 0).
  // Frame timestamps are not all trustworthy (some decoders misplace single
  // frames), so the index of a run of frames is the value most of its
  // frames' timestamps agree on, and from there samples are counted.
  AVFrame *queued[8];   // decoded frames held back while that vote is taken
  int32_t queued_count; // frames in `queued`, delivered from queued_head on
  int32_t queued_head;
  int32_t index_rate;     // source sample rate the indices count in
  int64_t pts_origin;     // a frame's timestamp (in samples) minus its index
  uint8_t origin_known;   // 1 once pts_origin has been measured
  uint8_t in_preroll;     // 1 while a seek decodes and drops up to its target
  int64_t next_index;     // index of the next sample the decoder hands out
  int64_t drop_before;    // source samples before this index are dropped
  int64_t drop_output;    // converted frames still to drop before delivering
  int64_t source_samples; // the source's length in samples at index_rate; 0 unknown
  // Why reading stopped: 0 still reading, 1 the input ended, 2 a read error.
  uint8_t end_reason;
  uint8_t damage_logged; // 1 once skipped damage has been reported
  char *source_name;     // the path or URL as given, without a password (zel_malloc)

  // A source that is not decoded here (an application's PCM stream): the
  // slots are its own, and `external_release` lets go of `external` when
  // the reader is destroyed.
  void *external;
  void (*external_release)(void *external);
  // A descriptor read through FFmpeg's custom I/O (audio_reader_open_fd).
  struct AVIOContext *fd_io; // null unless reading a descriptor
  int32_t src_fd;
  uint8_t close_fd;    // 1: closed when the reader lets go of it
  uint8_t fd_seekable; // 1: a regular file, read by offset (pread)
  int64_t fd_offset;   // the next byte read, for a seekable one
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
// Total PCM bytes a linear decode delivers, as exactly as the container
// tells: for MP3 with a Xing/LAME header its frame count less the encoder
// delay and padding, otherwise the stream's duration in its own time base
// converted to 44,100 Hz (the input's duration in microseconds when the
// stream has none). 0 when unknown or not valid.
ZEL_EXPORT int64_t AudioReader_GetDataSize(AudioReader_ *self) ZEL_NOEXCEPT;
// Writes up to `length` bytes (cut to a multiple of 4) of PCM to `buffer` and
// returns the count. Fewer than asked only at the end of the source, after a
// read error or an allocation failure; 0 means the source has ended
// (zel::audio_reader_end_state tells how). A packet the decoder cannot decode
// is skipped; the first such damage is logged as a warning with the source
// and the time it was found at.
ZEL_EXPORT int64_t AudioReader_ReadData(AudioReader_ *self, void *buffer, int64_t length) ZEL_NOEXCEPT;
ZEL_EXPORT int64_t AudioReader_GetDataPosition(AudioReader_ *self) ZEL_NOEXCEPT;
// Moves reading to `position` bytes (cut to whole frames): the next ReadData
// delivers the PCM that a linear decode from the start delivers at that
// offset. The input is seeked to a point before it, the decoder and the
// resampler are flushed, and what is decoded up to the target is dropped.
// Exact to the frame where the frame timestamps are (WAV, FLAC, Ogg Vorbis,
// MP3, AAC in MP4 as measured). A position at or past the end of a source
// of known length leaves the reader at its end (the position is the end).
// 1 done, 0 failed with the position unchanged: not valid, a negative
// position, an input that cannot seek (a pipe, a stream without ranges;
// a seek to the current position there is a no-op that succeeds) or a
// failed seek.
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

// Opens a descriptor the application owns (as Initialize opens a path):
// a regular file is read from its start by offset, so seeking works and the
// descriptor's own file offset is left alone; anything else (a pipe, a
// socket) is read as it comes, without seek. With `close_it` the reader
// owns the descriptor and closes it when it lets go, also when this fails.
// Initialize takes the same as the text "fd:N" (never closed). 1 opened,
// 0 failed; Validate follows as for a path.
uint32_t audio_reader_open_fd(AudioReader_ *reader, int fd, bool close_it) noexcept;
// Whether SetDataPosition can move the reader anywhere (false for a pipe,
// a stream without ranges, an application's PCM stream).
bool audio_reader_can_seek(const AudioReader_ *reader) noexcept;

// Frames (4 bytes each) of the whole source, GetDataSize / 4; 0 unknown.
int64_t audio_reader_frames(AudioReader_ *reader) noexcept;

// Why a reader stopped delivering PCM.
enum class ReaderEnd {
  kStillReading, // ReadData may still deliver
  kClean,        // the input ended, at (or within 0.5 s of) its announced length
  kEarly,        // the input ended more than 0.5 s before its announced length (a cut file)
  kError,        // a read error other than the end of the input, or an I/O time-out
};
struct ReaderEndState {
  ReaderEnd end = ReaderEnd::kStillReading;
  int64_t position_frames = 0;  // frames delivered up to the end (GetDataPosition / 4)
  int64_t announced_frames = 0; // the source's length in frames; 0 unknown
};
// How reading ended, once ReadData has nothing more to deliver; before that
// kStillReading. A successful seek starts over. Null or a reader that is not
// valid: kStillReading and zeros. An input of unknown length that ends
// without an error ends clean.
ReaderEndState audio_reader_end_state(const AudioReader_ *reader) noexcept;
// An end is early when this much (frames) of the announced length is missing.
inline constexpr int64_t kEarlyEndFrames = 22050;

// Whether the reader's input can be sought (a WAV file, a file, a URL whose
// server takes ranges); false for a pipe or a stream read front to back.
bool audio_reader_seekable(const AudioReader_ *reader) noexcept;

// Test hook: replaces kIoTimeoutMs for readers initialised afterwards
// (a value <= 0 restores it).
void audio_reader_set_io_timeout_for_test(int64_t ms) noexcept;

} // namespace zel
