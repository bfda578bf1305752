// PCM that an application writes, as a source of the streaming engine: the
// converter from the application's format to 44,100 Hz s16 stereo, and the
// ring between the writer and the engine. The writer may block for room; the
// engine never waits for the writer: what is not there yet is silence (an
// underrun), and the writer's audio goes on after it where it stopped. What
// the engine has read stays in the ring for a while, so that a pause can
// rewind to the frame the speaker was playing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

struct SwrContext;
struct AudioReader_;

namespace zel {

// The sample formats an application writes (interleaved).
enum class PcmFormat : uint32_t { kS16 = 1, kS32 = 2, kF32 = 3 };

inline constexpr uint32_t kPcmMinRate = 8000;
inline constexpr uint32_t kPcmMaxRate = 192000;
inline constexpr uint32_t kPcmMaxChannels = 8;

// Bytes of one interleaved input frame; 0 for an unknown format.
uint32_t pcm_frame_bytes(PcmFormat format, uint32_t channels) noexcept;

// Converts interleaved PCM of one format to 44,100 Hz s16 stereo: a copy
// when it already is that, else libswresample (linear interpolation, as the
// file reader converts). The output depends only on the input's samples,
// never on how they are cut into calls.
class PcmConverter {
public:
  PcmConverter() = default;
  ~PcmConverter();
  PcmConverter(const PcmConverter &) = delete;
  PcmConverter &operator=(const PcmConverter &) = delete;

  // False for a format, rate or channel count out of range, or when the
  // resampler cannot be set up.
  bool init(PcmFormat format, uint32_t rate, uint32_t channels) noexcept;
  // The most output frames `in_frames` more input frames may give.
  int64_t max_output(int64_t in_frames) const noexcept;
  // The most input frames whose output fits in `out_frames` (0 when not
  // even one does).
  int64_t input_for(int64_t out_frames) const noexcept;
  // Converts `in_frames` frames from `in` into `out` (room for
  // max_output(in_frames) frames); the output frames made, or -1.
  int64_t convert(const void *in, int64_t in_frames, uint8_t *out) noexcept;
  // The resampler's held-back tail into `out` (room for max_output(0)); the
  // frames made.
  int64_t drain(uint8_t *out) noexcept;
  // Forgets the input so far (a flush).
  void reset() noexcept;
  uint32_t frame_bytes() const noexcept { return frame_bytes_; }
  bool passthrough() const noexcept { return swr_ == nullptr; }

private:
  SwrContext *swr_ = nullptr;
  uint32_t rate_ = 0;
  uint32_t frame_bytes_ = 0;
};

// Counts of a stream, as zelcast_stream_get_state reports them.
struct PcmStreamCounts {
  int64_t buffered = 0;        // frames written and not yet read by the engine
  int64_t capacity = 0;        // the buffer's length in frames
  int64_t written = 0;         // frames written since the last flush (output frames)
  int64_t position = 0;        // the engine's read position (stream frames)
  uint32_t underruns = 0;      // underruns since the stream was made
  int64_t underrun_frames = 0; // silence frames they put in
  bool underrun = false;       // in an underrun now
  bool draining = false;       // drained: no more writes
};

// What one read of the engine noticed, for events raised after it.
struct PcmReadNote {
  bool underrun_started = false;
  bool underrun_ended = false;
  uint32_t underruns = 0;
  int64_t silence_frames = 0; // of the underrun that ended
  int64_t at_frame = 0;       // the stream frame where it started or ended
};

class PcmStream {
public:
  // History kept behind the engine's read position for a pause's rewind:
  // the longest playout delay and speaker latency, and then some.
  static constexpr int64_t kHistoryFrames = 20 * 44100;
  static constexpr uint32_t kDefaultBufferMs = 2000;
  static constexpr uint32_t kMinBufferMs = 20;
  static constexpr uint32_t kMaxBufferMs = 60000;

  // Null on a bad argument or without memory.
  static PcmStream *create(PcmFormat format, uint32_t rate, uint32_t channels, uint32_t buffer_ms) noexcept;
  void clone() noexcept;
  void release() noexcept;

  // The writer's side. `frames` input frames from `data`: waits for room up
  // to `timeout_ms` (0: takes what fits now). *taken: input frames taken.
  // 0 done (all or some taken), 1 the stream was drained, 2 a bad argument.
  int write(const void *data, int64_t frames, int64_t timeout_ms, int64_t *taken) noexcept;
  // No more writes: the resampler's tail goes in, and the engine's read
  // ends once it has read everything. 0, or 1 when already drained.
  int drain() noexcept;
  // Drops what was written and not read yet, and ends a drain; a write
  // waiting for room goes on with the room this makes.
  void flush() noexcept;
  PcmStreamCounts counts() const noexcept;
  uint32_t input_rate() const noexcept { return rate_; }
  uint32_t frame_bytes() const noexcept { return conv_.frame_bytes(); }

  // The engine's side, never waiting for the writer. Fills `frames` stream
  // frames: written audio, and silence where there is none (counted as an
  // underrun once some audio was written). Fewer only after a drain, at its
  // end. The frames delivered.
  int64_t read(uint8_t *out, int64_t frames, PcmReadNote *note) noexcept;
  // The engine's read position in stream frames.
  int64_t position() const noexcept;
  // Moves the read position back (or forward up to what was written)
  // within the history; false outside it.
  bool rewind(int64_t frame) noexcept;

  // Set while an engine reads the stream (one at a time).
  bool try_attach() noexcept;
  void detach() noexcept;

private:
  PcmStream() = default;
  ~PcmStream() = default;
  void put_locked(const uint8_t *pcm, int64_t frames);
  void get_locked(uint8_t *out, int64_t frames) const;
  int64_t room_locked() const;
  // Under both locks: a flush's converter reset, and the gathered small
  // writes converted into the ring.
  void reset_converter_locked();
  bool put_stage_locked();

  std::atomic<uint32_t> refs_{1};
  PcmConverter conv_;            // the writer's (write_mutex_)
  std::vector<uint8_t> scratch_; // converted output before it goes in (write_mutex_)
  std::vector<uint8_t> stage_;   // small writes gathered before conversion (write_mutex_)
  int64_t staged_ = 0;           // input frames in stage_ (write_mutex_)
  int64_t stage_frames_ = 0;     // writes below this many frames gather; 0 none
  std::mutex write_mutex_;       // one writer at a time
  mutable std::mutex mutex_;     // the ring and the counts below
  std::condition_variable room_cv_;
  std::vector<uint8_t> ring_; // stream frame k at (k % ring frames) * 4
  int64_t ring_frames_ = 0;
  int64_t buffer_frames_ = 0;
  int64_t w_ = 0;     // the stream frame after the last one written (or silence put in)
  int64_t r_ = 0;     // the engine's next frame
  int64_t floor_ = 0; // rewinds go no further back than this
  int64_t written_ = 0;
  bool started_ = false;     // audio written since the start or the last flush
  bool drain_asked_ = false; // writes are refused from here on
  bool draining_ = false;    // ... and the resampler's tail is in: the engine's read may end
  bool reset_conv_ = false;  // a flush asks the writer to start its converter over
  bool in_underrun_ = false;
  uint32_t underruns_ = 0;
  int64_t underrun_frames_ = 0;
  int64_t current_underrun_ = 0;
  bool attached_ = false;
  uint32_t rate_ = 0;
};

// A reader (the engine's source interface) over the stream, holding a
// reference to it; `raise(engine, code, text1, text2)` reports underruns.
// The reader's GetDataSize and GetDuration are 0 (no known length), its
// SetDataPosition rewinds within the history. Null without memory or when
// the stream is already read by another engine.
using PcmEventHook = void (*)(void *engine, uint32_t code, const char *text1, const char *text2);
struct AudioReader_ *pcm_stream_reader_new(PcmStream *stream, void *engine, PcmEventHook raise) noexcept;
// The stream a reader reads, or null for any other reader.
PcmStream *pcm_stream_of(const struct AudioReader_ *reader) noexcept;

} // namespace zel
