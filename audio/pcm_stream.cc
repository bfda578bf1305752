// The application's PCM stream: its converter, the ring between the writer
// and the engine, and the reader over it that the engine plays.
#include "audio/pcm_stream.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "audio/audio_reader.h"
#include "runtime/stream_format.h"
#include "zelcast/zelcast.h"

namespace zel {
namespace {

// Converts an application's PCM to the engine's output format and hands it over through a ring
// that the engine plays as an ordinary AudioReader_. A write gathers tiny pieces in a stage,
// converts them into a scratch buffer and copies the result into the ring; a read takes it from
// there and fills gaps with silence. w_ and r_ are running frame counts that wrap only when used
// as an index. write_mutex_ guards the converter, stage and scratch, mutex_ the ring and flags;
// write and drain take write_mutex_ first. A drain ends the stream, a flush starts it over.
constexpr int64_t kOutRate = kStreamSampleRate;
constexpr int64_t kOutFrameBytes = kStreamBytesPerFrame;
// Input frames converted in one go: the writer's lock is never held long,
// and the scratch buffer stays small.
constexpr int64_t kChunkFrames = 4096;
// Room beyond the buffer and the history: silence an underrun puts in,
// and the resampler's tail at a drain.
constexpr int64_t kSlackFrames = 32768;

// These are the interleaved sample formats, so convert can hand libswresample a single plane
// pointer.
AVSampleFormat av_format(PcmFormat f) {
  switch (f) {
  case PcmFormat::kS16: return AV_SAMPLE_FMT_S16;
  case PcmFormat::kS32: return AV_SAMPLE_FMT_S32;
  case PcmFormat::kF32: return AV_SAMPLE_FMT_FLT;
  }
  return AV_SAMPLE_FMT_NONE;
}

} // namespace

// Six channels of kF32 make 24 bytes. A value outside the enum gives 0, which init refuses.
uint32_t pcm_frame_bytes(PcmFormat format, uint32_t channels) noexcept {
  switch (format) {
  case PcmFormat::kS16: return 2 * channels;
  case PcmFormat::kS32:
  case PcmFormat::kF32: return 4 * channels;
  }
  return 0;
}

// --- Converter -------------------------------------------------------------

PcmConverter::~PcmConverter() {
  swr_free(&swr_);
}

// Can be called again: the old resampler goes first. On success swr_ stays null when the input
// already has the output format, and the other methods take that null as "copy unchanged".
bool PcmConverter::init(PcmFormat format, uint32_t rate, uint32_t channels) noexcept {
  swr_free(&swr_);
  frame_bytes_ = pcm_frame_bytes(format, channels);
  rate_ = rate;
  if (frame_bytes_ == 0 || channels == 0 || channels > kPcmMaxChannels || rate < kPcmMinRate ||
      rate > kPcmMaxRate)
    return false;
  if (format == PcmFormat::kS16 && channels == 2 && rate == kOutRate) return true;
  // The same layouts and options as the file reader: mono is the front
  // centre, more channels FFmpeg's default layout for their count.
  AVChannelLayout in{}, out{};
  if (channels == 1)
    av_channel_layout_from_mask(&in, AV_CH_LAYOUT_MONO);
  else if (channels == 2)
    av_channel_layout_from_mask(&in, AV_CH_LAYOUT_STEREO);
  else
    av_channel_layout_default(&in, static_cast<int>(channels));
  av_channel_layout_from_mask(&out, AV_CH_LAYOUT_STEREO);
  SwrContext *s = nullptr;
  // The chain stops at the first failure, and swr_init comes last because the options take effect
  // there.
  bool ok = swr_alloc_set_opts2(&s, &out, AV_SAMPLE_FMT_S16, static_cast<int>(kOutRate), &in,
                                av_format(format), static_cast<int>(rate), 0, nullptr) >= 0 &&
            av_opt_set_int(s, "linear_interp", 1, 0) >= 0 && swr_init(s) >= 0;
  av_channel_layout_uninit(&in);
  if (!ok) {
    swr_free(&s);
    return false;
  }
  swr_ = s;
  return true;
}

// An upper bound, not the exact count: libswresample includes the samples it still holds from
// earlier calls. An error counts as 0.
int64_t PcmConverter::max_output(int64_t in_frames) const noexcept {
  if (!swr_) return in_frames;
  const int n = swr_get_out_samples(swr_, static_cast<int>(in_frames));
  return n < 0 ? 0 : n;
}

// Finds an input length whose worst-case output fits in out_frames. It starts from the plain rate
// ratio and steps down while the bound is too high: at 22,050 Hz, 1,000 output frames start at
// 500, and if the bound for those were 1,032, 16 come off, leaving 484. The step is at least 1, so
// the loop ends. The result is 0 when even one frame may not fit.
int64_t PcmConverter::input_for(int64_t out_frames) const noexcept {
  if (!swr_) return out_frames;
  if (out_frames <= 0) return 0;
  int64_t n = out_frames * rate_ / kOutRate;
  while (n > 0 && max_output(n) > out_frames)
    n -= std::max<int64_t>(1, (max_output(n) - out_frames) * rate_ / kOutRate);
  return std::max<int64_t>(n, 0);
}

// `out` must have room for max_output(in_frames) frames. Returns the frames made, which may be 0
// while the resampler fills its filter, or -1 on an error.
int64_t PcmConverter::convert(const void *in, int64_t in_frames, uint8_t *out) noexcept {
  if (in_frames <= 0) return 0;
  if (!swr_) {
    std::memcpy(out, in, static_cast<size_t>(in_frames * kOutFrameBytes));
    return in_frames;
  }
  const auto *src = static_cast<const uint8_t *>(in);
  const int room = static_cast<int>(max_output(in_frames));
  const int made = swr_convert(swr_, &out, room, &src, static_cast<int>(in_frames));
  return made < 0 ? -1 : made;
}

// A null input makes swr_convert give up the samples it held back; the loop repeats until none
// come. `out` must have room for the whole tail.
int64_t PcmConverter::drain(uint8_t *out) noexcept {
  if (!swr_) return 0;
  int64_t total = 0;
  for (;;) {
    const int room = static_cast<int>(max_output(0));
    if (room <= 0) break;
    uint8_t *at = out + total * kOutFrameBytes;
    const int made = swr_convert(swr_, &at, room, nullptr, 0);
    if (made <= 0) break;
    total += made;
  }
  return total;
}

// Closing and initialising again drops the buffered samples but keeps the configured formats and
// rates.
void PcmConverter::reset() noexcept {
  if (swr_) {
    swr_close(swr_);
    swr_init(swr_);
  }
}

// --- Stream ------------------------------------------------------------------

PcmStream *PcmStream::create(PcmFormat format, uint32_t rate, uint32_t channels,
                             uint32_t buffer_ms) noexcept {
  if (buffer_ms == 0) buffer_ms = kDefaultBufferMs;
  if (buffer_ms < kMinBufferMs || buffer_ms > kMaxBufferMs) return nullptr;
  auto *s = new (std::nothrow) PcmStream;
  if (!s) return nullptr;
  try {
    // Thrown so that a refused format and a failed allocation share one clean-up path; the
    // exception doesn't leave this function.
    if (!s->conv_.init(format, rate, channels)) throw std::bad_alloc();
    s->rate_ = rate;
    // A resampler's call costs the same for one frame as for many.
    s->stage_frames_ = s->conv_.passthrough() ? 0 : std::max<int64_t>(1, rate / 1000);
    s->stage_.resize(static_cast<size_t>(s->stage_frames_ * s->conv_.frame_bytes()));
    // 500 ms come to 22,050 frames. The ring is larger than this by the history a rewind may
    // replay and the slack, while writers are held to buffer_frames_.
    s->buffer_frames_ = int64_t{buffer_ms} * kOutRate / 1000;
    s->ring_frames_ = s->buffer_frames_ + kHistoryFrames + kSlackFrames;
    s->ring_.resize(static_cast<size_t>(s->ring_frames_ * kOutFrameBytes));
    // Sized for the largest chunk write converts at once, plus slack for samples the resampler
    // still holds and for its tail at a drain.
    s->scratch_.resize(
        static_cast<size_t>((s->conv_.max_output(kChunkFrames) + kSlackFrames) * kOutFrameBytes));
  } catch (...) {
    delete s;
    return nullptr;
  }
  return s;
}

void PcmStream::clone() noexcept {
  refs_.fetch_add(1, std::memory_order_relaxed);
}

void PcmStream::release() noexcept {
  // Release ordering publishes this thread's changes, and acquire lets the thread that drops the
  // last reference see everyone's before it deletes.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// Doesn't check for room, so callers must bound `frames`. Null `pcm` writes silence. A run that
// crosses the end is split: in a ring of 50,000 with w_ at 49,000, 3,000 frames go as 1,000 at the
// end and 2,000 at the start.
void PcmStream::put_locked(const uint8_t *pcm, int64_t frames) {
  while (frames > 0) {
    const int64_t at = w_ % ring_frames_;
    const int64_t n = std::min(frames, ring_frames_ - at);
    uint8_t *dst = ring_.data() + at * kOutFrameBytes;
    if (pcm) {
      std::memcpy(dst, pcm, static_cast<size_t>(n * kOutFrameBytes));
      pcm += n * kOutFrameBytes;
    } else {
      std::memset(dst, 0, static_cast<size_t>(n * kOutFrameBytes));
    }
    w_ += n;
    frames -= n;
  }
}

// Copies from r_ without moving it; the caller advances r_ and asks for no more than w_ - r_.
void PcmStream::get_locked(uint8_t *out, int64_t frames) const {
  int64_t k = r_;
  while (frames > 0) {
    const int64_t at = k % ring_frames_;
    const int64_t n = std::min(frames, ring_frames_ - at);
    std::memcpy(out, ring_.data() + at * kOutFrameBytes, static_cast<size_t>(n * kOutFrameBytes));
    out += n * kOutFrameBytes;
    k += n;
    frames -= n;
  }
}

// Clamped because a rewind or a drained tail can leave more than buffer_frames_ unread; writers
// then wait until the reader catches up.
int64_t PcmStream::room_locked() const {
  return std::max<int64_t>(0, buffer_frames_ - (w_ - r_));
}

// Call with both locks held. flush only sets the flag, since a writer may be inside the converter
// without mutex_ at that moment; whoever next holds write_mutex_ does the reset here, before
// converting more.
void PcmStream::reset_converter_locked() {
  if (!reset_conv_) return;
  conv_.reset();
  staged_ = 0;
  reset_conv_ = false;
}

// Needs both locks. The stage is emptied even when the conversion fails, so a bad batch is dropped
// rather than tried again.
bool PcmStream::put_stage_locked() {
  if (staged_ == 0) return true;
  const int64_t made = conv_.convert(stage_.data(), staged_, scratch_.data());
  staged_ = 0;
  if (made < 0) return false;
  put_locked(scratch_.data(), made);
  written_ += made;
  started_ = started_ || made > 0;
  return true;
}

// Returns 2 for bad arguments, 1 once a drain was asked for, otherwise 0, also when time runs out
// or a conversion fails: `taken` tells how many of this call's input frames were accepted. A
// timeout of 0 takes what fits now.
int PcmStream::write(const void *data, int64_t frames, int64_t timeout_ms, int64_t *taken) noexcept {
  int64_t done = 0;
  if (taken) *taken = 0;
  if (frames < 0 || (frames > 0 && !data) || timeout_ms < 0) return 2;
  std::lock_guard writer(write_mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const auto *in = static_cast<const uint8_t *>(data);
  const int64_t fb = conv_.frame_bytes();
  {
    std::lock_guard lock(mutex_);
    if (drain_asked_) return 1;
    reset_converter_locked();
    // Writes of less than a millisecond gather first: one conversion for
    // many of them. An engine that runs dry takes what gathered itself.
    if (staged_ + frames < stage_frames_) {
      std::memcpy(stage_.data() + staged_ * fb, in, static_cast<size_t>(frames * fb));
      staged_ += frames;
      if (taken) *taken = frames;
      return 0;
    }
  }
  // Gathered frames go out before the new ones to keep the order. At 48,000 Hz the stage limit is
  // 48 frames: with 30 gathered, a write of 30 more converts the old 30 first, then its own.
  while (done < frames || staged_ > 0) {
    int64_t room = 0;
    {
      std::unique_lock lock(mutex_);
      if (drain_asked_) {
        if (taken) *taken = done;
        return 1;
      }
      // Room for what gathered, or for at least one input frame's output
      // (a resampler may hold back a few), or the time is up.
      auto fits = [&] {
        return drain_asked_ || conv_.input_for(room_locked()) >= std::max<int64_t>(1, staged_);
      };
      if (!fits() && !room_cv_.wait_until(lock, deadline, fits)) break;
      if (drain_asked_) continue;
      reset_converter_locked();
      if (staged_ > 0) {
        if (!put_stage_locked()) break;
        continue;
      }
      room = room_locked();
    }
    const int64_t n = std::min({frames - done, conv_.input_for(room), kChunkFrames});
    // Runs without mutex_, so the engine can keep reading during a conversion; write_mutex_ keeps
    // other users off the converter and scratch buffer.
    const int64_t made = conv_.convert(in + done * fb, n, scratch_.data());
    if (made < 0) break;
    std::lock_guard lock(mutex_);
    // A flush in between dropped what came before; this goes after it.
    put_locked(scratch_.data(), made);
    written_ += made;
    started_ = started_ || made > 0;
    done += n;
  }
  if (taken) *taken = done;
  return 0;
}

// Returns once the tail is in the ring, without waiting for it to be played. A second call before
// a flush returns 1.
int PcmStream::drain() noexcept {
  {
    // Asked first, so that a write waiting for room (holding the writer's
    // lock) returns at once.
    std::lock_guard lock(mutex_);
    if (drain_asked_) return 1;
    drain_asked_ = true;
    room_cv_.notify_all();
  }
  std::lock_guard writer(write_mutex_);
  std::lock_guard lock(mutex_);
  // A flush in between started the stream over: nothing to drain.
  if (!drain_asked_) return 0;
  reset_converter_locked();
  put_stage_locked();
  const int64_t made = conv_.drain(scratch_.data());
  // The tail doesn't wait for room: it may go past buffer_frames_ into the slack.
  put_locked(scratch_.data(), std::min(made, kSlackFrames / 2));
  written_ += made;
  // drain_asked_ turns writers away; this flag tells read that w_ is final, so it must be set
  // after the tail is stored or the tail's place could be taken for the end.
  draining_ = true;
  room_cv_.notify_all();
  return 0;
}

void PcmStream::flush() noexcept {
  std::lock_guard lock(mutex_);
  // Unread frames are dropped by moving w_ back; r_ stays, so the position runs on across a flush.
  w_ = r_;
  // Keeps later rewinds, even several in a row, from going further back than the history before
  // this point: the dropped frames may have taken the slots of older ones.
  floor_ = std::max(floor_, w_ - kHistoryFrames);
  written_ = 0;
  started_ = draining_ = drain_asked_ = in_underrun_ = false;
  current_underrun_ = 0;
  reset_conv_ = true;
  room_cv_.notify_all();
}

PcmStreamCounts PcmStream::counts() const noexcept {
  std::lock_guard lock(mutex_);
  PcmStreamCounts c;
  c.buffered = std::max<int64_t>(0, w_ - r_);
  c.capacity = buffer_frames_;
  c.written = written_;
  c.position = r_;
  c.underruns = underruns_;
  c.underrun_frames = underrun_frames_;
  c.underrun = in_underrun_;
  c.draining = drain_asked_;
  return c;
}

// Fills the whole request, with silence if need be, except after a drain, when a short count or 0
// marks the end. Asked for 1,408 frames with 400 in the ring and none gathered, it gives 400 and
// then 1,008 of silence. That counts as an underrun only once audio has been written; the next
// real audio ends it and reports the 1,008.
int64_t PcmStream::read(uint8_t *out, int64_t frames, PcmReadNote *note) noexcept {
  std::lock_guard lock(mutex_);
  int64_t got = 0;
  while (got < frames) {
    if (r_ < w_) {
      const int64_t n = std::min(frames - got, w_ - r_);
      get_locked(out + got * kOutFrameBytes, n);
      if (in_underrun_ && note) {
        note->underrun_ended = true;
        note->silence_frames = current_underrun_;
        note->at_frame = r_;
        note->underruns = underruns_;
      }
      in_underrun_ = false;
      r_ += n;
      got += n;
      continue;
    }
    if (draining_) break;
    // Dry: what gathered from small writes comes first, unless the writer
    // is busy (its audio is on its way then). The engine never waits here.
    if (stage_frames_ > 0 && write_mutex_.try_lock()) {
      reset_converter_locked();
      const int64_t before = w_;
      put_stage_locked();
      write_mutex_.unlock();
      if (w_ > before) continue;
    }
    // Nothing written: silence goes in the ring too, so that a rewind
    // replays what the speaker played.
    const int64_t n = frames - got;
    put_locked(nullptr, n);
    std::memset(out + got * kOutFrameBytes, 0, static_cast<size_t>(n * kOutFrameBytes));
    if (started_) {
      if (!in_underrun_) {
        in_underrun_ = true;
        ++underruns_;
        current_underrun_ = 0;
        if (note) {
          note->underrun_started = true;
          note->underruns = underruns_;
          note->at_frame = r_;
        }
      }
      current_underrun_ += n;
      underrun_frames_ += n;
    }
    // put_locked moved w_ by the same n, so the ring stays empty and the silence takes no room
    // from the writer.
    r_ += n;
    got += n;
  }
  room_cv_.notify_all();
  return got;
}

int64_t PcmStream::position() const noexcept {
  std::lock_guard lock(mutex_);
  return r_;
}

// Moves r_ back, or forward as far as w_; a refused frame leaves it alone. The limits keep it to
// frames still in the ring, with the slack as a margin for silence and tails written past the
// buffer.
bool PcmStream::rewind(int64_t frame) noexcept {
  std::lock_guard lock(mutex_);
  const int64_t oldest =
      std::max({floor_, w_ - ring_frames_ + kSlackFrames, r_ - kHistoryFrames, int64_t{0}});
  if (frame < oldest || frame > w_) return false;
  r_ = frame;
  room_cv_.notify_all();
  return true;
}

// One reader at a time, because reading moves the stream's single r_.
bool PcmStream::try_attach() noexcept {
  std::lock_guard lock(mutex_);
  if (attached_) return false;
  attached_ = true;
  return true;
}

void PcmStream::detach() noexcept {
  std::lock_guard lock(mutex_);
  attached_ = false;
}

// --- The reader over a stream --------------------------------------------

namespace {

struct StreamSource {
  PcmStream *stream;
  void *engine;
  PcmEventHook raise;
};

StreamSource *source_of(AudioReader_ *r) {
  return static_cast<StreamSource *>(r->external);
}

void release_source(void *p) {
  auto *src = static_cast<StreamSource *>(p);
  // Detach comes first: release may delete the stream.
  src->stream->detach();
  src->stream->release();
  delete src;
}

// Called after read has let go of mutex_, so the hook doesn't run under the stream's lock. The end
// goes before the start because within one read an underrun can only start with the last frames. A
// start at frame 88,200 is reported as 2000 ms.
void raise_note(const StreamSource *src, const PcmReadNote &note) {
  if (!src->raise) return;
  char a[24], b[24];
  if (note.underrun_ended) {
    std::snprintf(a, sizeof a, "%lld", static_cast<long long>(note.silence_frames));
    std::snprintf(b, sizeof b, "%u", note.underruns);
    src->raise(src->engine, ZELCAST_EVENT_STREAM_UNDERRUN_END, a, b);
  }
  if (note.underrun_started) {
    std::snprintf(a, sizeof a, "%u", note.underruns);
    std::snprintf(b, sizeof b, "%lld", static_cast<long long>(note.at_frame * 1000 / kOutRate));
    src->raise(src->engine, ZELCAST_EVENT_STREAM_UNDERRUN, a, b);
  }
}

// Bytes are cut to whole frames: 5,632 ask for 1,408, and fewer than 4 return 0 just as the end
// does.
int64_t stream_read(AudioReader_ *r, void *buffer, int64_t length) {
  StreamSource *src = source_of(r);
  if (!src || !buffer || length <= 0) return 0;
  PcmReadNote note;
  const int64_t frames = src->stream->read(static_cast<uint8_t *>(buffer), length / kOutFrameBytes, &note);
  raise_note(src, note);
  return frames * kOutFrameBytes;
}

int64_t stream_position(AudioReader_ *r) {
  StreamSource *src = source_of(r);
  return src ? src->stream->position() * kOutFrameBytes : 0;
}

uint32_t stream_set_position(AudioReader_ *r, int64_t position) {
  StreamSource *src = source_of(r);
  return src && position >= 0 && src->stream->rewind(position / kOutFrameBytes) ? ZEL_READER_OK
                                                                                : ZEL_READER_FAILED;
}

// Serves as both size and duration, where 0 means unknown.
int64_t stream_zero(AudioReader_ *) {
  return 0;
}

uint32_t stream_set_progress(AudioReader_ *r, int64_t seconds) {
  // Refuses seconds whose byte offset would overflow. 3 seconds become 529,200 bytes, frame
  // 132,300, which succeeds only if rewind still reaches it.
  if (seconds < 0 || seconds > INT64_MAX / kStreamBytesPerSecond) return ZEL_READER_FAILED;
  return stream_set_position(r, seconds * kStreamBytesPerSecond);
}

int64_t stream_progress(AudioReader_ *r) {
  return stream_position(r) / kStreamBytesPerSecond;
}

// There is no path to open: the stream is bound when the reader is made.
uint32_t stream_initialize(AudioReader_ *, const char *) {
  return ZEL_READER_FAILED;
}

uint32_t stream_validate(AudioReader_ *r) {
  return source_of(r) ? ZEL_READER_OK : ZEL_READER_FAILED;
}

} // namespace

AudioReader_ *pcm_stream_reader_new(PcmStream *stream, void *engine, PcmEventHook raise) noexcept {
  if (!stream || !stream->try_attach()) return nullptr;
  auto *src = new (std::nothrow) StreamSource{stream, engine, raise};
  AudioReader_ *r = src ? audio_reader_new() : nullptr;
  if (!r) {
    delete src;
    stream->detach();
    return nullptr;
  }
  // The reader takes its own reference only when nothing more can fail, so the error path above
  // just detaches. release_source gives it back.
  stream->clone();
  r->Initialize = stream_initialize;
  r->Validate = stream_validate;
  r->GetDataSize = stream_zero;
  r->ReadData = stream_read;
  r->GetDataPosition = stream_position;
  r->SetDataPosition = stream_set_position;
  r->GetDuration = stream_zero;
  r->SetProgress = stream_set_progress;
  r->GetProgress = stream_progress;
  r->external = src;
  r->external_release = release_source;
  return r;
}

PcmStream *pcm_stream_of(const AudioReader_ *reader) noexcept {
  // The release function doubles as the type mark: `external` is cast only when it was set by
  // pcm_stream_reader_new.
  if (!reader || reader->external_release != release_source) return nullptr;
  return static_cast<const StreamSource *>(reader->external)->stream;
}

} // namespace zel
