// Decoding audio reader: offers each source to the embedded WAV reader first
// and otherwise demultiplexes, decodes and converts it with FFmpeg into
// 44,100 Hz s16 stereo PCM, delivered in whatever slices the caller asks for.
#include "audio/audio_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/memory.h"

// FFmpeg's error and timestamp macros expand to C casts; take their values once.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
namespace {
constexpr int kErrEof = AVERROR_EOF;
constexpr int kErrAgain = AVERROR(EAGAIN);
constexpr int64_t kNoPts = AV_NOPTS_VALUE;
} // namespace
#pragma GCC diagnostic pop

extern "C" {
int32_t gInitialized = 0;
}

namespace {

using zel::kPcmBytesPerFrame;
using zel::kPcmBytesPerSecond;

constexpr int kOutRate = static_cast<int>(zel::kStreamSampleRate);
constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kAnalyzeMicros = 5 * kMicrosPerSecond;
// No real frame comes near this; a larger batch means a broken stream.
constexpr int64_t kMaxBatchBytes = 64 << 20;
// Decoding errors in a row after which the decoder is fed regardless.
constexpr int kMaxErrorsInRow = 64;

std::atomic<int64_t> g_io_timeout_ms{zel::kIoTimeoutMs};

// FFmpeg's network set-up runs once per process; concurrent first callers
// wait until it has finished.
void register_once() noexcept {
  static const bool done = [] {
    avformat_network_init();
    std::atomic_ref<int32_t>(gInitialized).store(static_cast<int32_t>(syscall(SYS_gettid)));
    return true;
  }();
  (void)done;
}

int64_t now_us() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kMicrosPerSecond + ts.tv_nsec / 1000;
}

// FFmpeg asks this while it waits on I/O; a nonzero answer aborts the wait.
bool aborted(const AudioReader_ *r) noexcept {
  return r->abort_flag && std::atomic_ref<const uint8_t>(*r->abort_flag).load(std::memory_order_acquire) != 0;
}

int interrupt_cb(void *opaque) noexcept {
  auto *r = static_cast<AudioReader_ *>(opaque);
  return aborted(r) || (r->io_deadline_us != 0 && now_us() > r->io_deadline_us);
}

bool is_fifo(const char *path) noexcept {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Opens a FIFO without blocking for a writer and waits, in short steps that
// look at the abort flag, until its first byte is there. The descriptor, or
// -1 when nothing came in time.
int open_fifo(const AudioReader_ *r, const char *path) noexcept {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int64_t deadline = now_us() + g_io_timeout_ms.load(std::memory_order_relaxed) * 1000;
  while (!aborted(r) && now_us() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) return fd;
  }
  close(fd);
  return -1;
}

// Bounds the blocking FFmpeg call that follows, until the guard goes.
struct IoDeadline {
  explicit IoDeadline(AudioReader_ *r) noexcept : r_(r) {
    r_->io_deadline_us = now_us() + g_io_timeout_ms.load(std::memory_order_relaxed) * 1000;
  }
  ~IoDeadline() { r_->io_deadline_us = 0; }
  IoDeadline(const IoDeadline &) = delete;
  IoDeadline &operator=(const IoDeadline &) = delete;
  AudioReader_ *r_;
};

bool decoding_ready(const AudioReader_ *r) {
  return r->valid && r->validated;
}

AVChannelLayout stereo_layout() {
  AVChannelLayout l{};
  av_channel_layout_from_mask(&l, AV_CH_LAYOUT_STEREO);
  return l;
}

// Gives a layout that names no channels one that fits its channel count:
// none or two channels become stereo, one mono, others FFmpeg's default.
// False when no native layout fits.
bool settle_layout(AVChannelLayout *l) {
  if (l->order == AV_CHANNEL_ORDER_UNSPEC) {
    int n = l->nb_channels;
    av_channel_layout_uninit(l);
    if (n == 0 || n == 2)
      av_channel_layout_from_mask(l, AV_CH_LAYOUT_STEREO);
    else if (n == 1)
      av_channel_layout_from_mask(l, AV_CH_LAYOUT_MONO);
    else
      av_channel_layout_default(l, n);
  }
  return l->order != AV_CHANNEL_ORDER_UNSPEC && l->nb_channels > 0;
}

// Frees the decoding side and clears every field except the slots and `wav`.
void release_decoder(AudioReader_ *r) {
  zel_free(r->pcm_buffer);
  av_frame_free(&r->frame);
  av_packet_free(&r->packet);
  swr_free(&r->resampler);
  avcodec_free_context(&r->codec_ctx);
  avformat_close_input(&r->format_ctx);
  if (r->owns_pipe) close(r->pipe_fd);
  r->owns_pipe = 0;
  r->use_wav = r->valid = r->validated = 0;
  r->pcm_buffer = nullptr;
  r->pcm_fill = r->pcm_offset = r->pcm_capacity = 0;
  r->data_size = r->data_position = 0;
  r->io_deadline_us = 0;
  r->stream_index = -1;
  r->conv_format = r->conv_rate = r->conv_channels = 0;
  r->input_ended = r->decoder_drained = r->resampler_flushed = 0;
}

// Sets up the conversion for input of this layout, format and rate: none
// when it is already the output format, else a linear-interpolating
// resampler to 44,100 Hz s16 stereo.
bool set_up_conversion(AudioReader_ *r, AVChannelLayout *in, AVSampleFormat format, int rate) {
  AVChannelLayout out = stereo_layout();
  swr_free(&r->resampler);
  r->conv_format = format;
  r->conv_rate = rate;
  r->conv_channels = in->nb_channels;
  if (av_channel_layout_compare(in, &out) == 0 && format == AV_SAMPLE_FMT_S16 && rate == kOutRate)
    return true;
  SwrContext *s = nullptr;
  if (swr_alloc_set_opts2(&s, &out, AV_SAMPLE_FMT_S16, kOutRate, in, format, rate, 0, nullptr) < 0)
    return false;
  if (av_opt_set_int(s, "linear_interp", 1, 0) < 0 || swr_init(s) < 0) {
    swr_free(&s);
    return false;
  }
  r->resampler = s;
  return true;
}

// Output bytes of the whole source from the input's duration (microseconds).
int64_t data_size_of(int64_t duration) {
  if (duration == kNoPts || duration <= 0) return 0;
  return duration / kMicrosPerSecond * kPcmBytesPerSecond +
         duration % kMicrosPerSecond * kPcmBytesPerSecond / kMicrosPerSecond;
}

int first_audio_stream(const AVFormatContext *fc) {
  for (unsigned i = 0; i < fc->nb_streams; ++i)
    if (fc->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return static_cast<int>(i);
  return -1;
}

bool open_decoder(AudioReader_ *r) {
  AVStream *st = r->format_ctx->streams[r->stream_index];
  const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return false;
  r->codec_ctx = avcodec_alloc_context3(codec);
  if (!r->codec_ctx || avcodec_parameters_to_context(r->codec_ctx, st->codecpar) < 0) return false;
  r->codec_ctx->pkt_timebase = st->time_base;
  if (avcodec_open2(r->codec_ctx, codec, nullptr) < 0) return false;
  r->frame = av_frame_alloc();
  r->packet = av_packet_alloc();
  return r->frame && r->packet;
}

bool set_up_decoding(AudioReader_ *r) {
  AVFormatContext *fc = r->format_ctx;
  if (!fc) return false;
  fc->max_analyze_duration = kAnalyzeMicros;
  {
    IoDeadline guard(r);
    if (avformat_find_stream_info(fc, nullptr) < 0) return false;
  }
  r->data_size = data_size_of(fc->duration);
  r->stream_index = first_audio_stream(fc);
  if (r->stream_index < 0 || !open_decoder(r)) return false;
  AVCodecContext *c = r->codec_ctx;
  if (!settle_layout(&c->ch_layout)) return false;
  return set_up_conversion(r, &c->ch_layout, c->sample_fmt, c->sample_rate);
}

// Makes room for `bytes` of output. The buffer never holds undelivered PCM
// when this runs, so its old contents may go.
bool reserve(AudioReader_ *r, int64_t bytes) {
  r->pcm_fill = r->pcm_offset = 0;
  if (bytes > kMaxBatchBytes) return false;
  if (bytes <= r->pcm_capacity) return true;
  zel_free(r->pcm_buffer);
  r->pcm_buffer = static_cast<uint8_t *>(zel_malloc(static_cast<uint32_t>(bytes)));
  r->pcm_capacity = r->pcm_buffer ? bytes : 0;
  return r->pcm_buffer != nullptr;
}

// Runs the resampler on `in` (null: flush its buffered tail) into the PCM
// buffer. Returns the bytes made, or -1.
int64_t resample(AudioReader_ *r, const uint8_t **in, int in_frames) {
  int room = swr_get_out_samples(r->resampler, in_frames);
  if (room < 0 || !reserve(r, static_cast<int64_t>(room) * kPcmBytesPerFrame)) return -1;
  if (room == 0) return 0;
  uint8_t *out = r->pcm_buffer;
  int made = swr_convert(r->resampler, &out, room, in, in_frames);
  if (made < 0) return -1;
  r->pcm_fill = static_cast<int64_t>(made) * kPcmBytesPerFrame;
  return r->pcm_fill;
}

// The stream may change format mid-way (or differ from what probing saw);
// the conversion follows the frames so that no frame is misread.
bool follow_frame_format(AudioReader_ *r, const AVFrame *f) {
  if (f->format == r->conv_format && f->sample_rate == r->conv_rate &&
      f->ch_layout.nb_channels == r->conv_channels)
    return true;
  AVChannelLayout in{};
  if (av_channel_layout_copy(&in, &f->ch_layout) < 0) return false;
  bool ok = settle_layout(&in) && f->sample_rate > 0 &&
            set_up_conversion(r, &in, static_cast<AVSampleFormat>(f->format), f->sample_rate);
  av_channel_layout_uninit(&in);
  return ok;
}

// Turns the decoded frame into the next batch of PCM. Returns the bytes
// made (0 when the resampler kept them all for now), or -1.
int64_t convert_frame(AudioReader_ *r) {
  AVFrame *f = r->frame;
  if (f->nb_samples <= 0) return 0;
  if (!follow_frame_format(r, f)) return -1;
  if (r->resampler) return resample(r, const_cast<const uint8_t **>(f->extended_data), f->nb_samples);
  int64_t bytes = static_cast<int64_t>(f->nb_samples) * kPcmBytesPerFrame;
  if (!reserve(r, bytes)) return -1;
  memcpy(r->pcm_buffer, f->data[0], static_cast<size_t>(bytes));
  r->pcm_fill = bytes;
  return bytes;
}

// Hands the decoder the next packet of the chosen stream; at the end of the
// input (or a read error) it starts draining the decoder instead.
void feed_decoder(AudioReader_ *r) {
  for (;;) {
    int rc;
    {
      IoDeadline guard(r);
      rc = av_read_frame(r->format_ctx, r->packet);
    }
    if (rc < 0) {
      r->input_ended = 1;
      avcodec_send_packet(r->codec_ctx, nullptr);
      return;
    }
    bool ours = r->packet->stream_index == r->stream_index;
    // A packet the decoder rejects is dropped; decoding goes on with the next.
    if (ours) avcodec_send_packet(r->codec_ctx, r->packet);
    av_packet_unref(r->packet);
    if (ours) return;
  }
}

// Fills the PCM buffer with the next batch. False when the source has no
// more PCM or a size, conversion or allocation failure stops reading.
bool next_batch(AudioReader_ *r) {
  int errors = 0;
  while (!r->decoder_drained) {
    int rc = avcodec_receive_frame(r->codec_ctx, r->frame);
    if (rc == 0) {
      errors = 0;
      int64_t made = convert_frame(r);
      av_frame_unref(r->frame);
      if (made < 0) return false;
      if (made > 0) return true;
    } else if (rc == kErrEof) {
      r->decoder_drained = 1;
    } else if (rc == kErrAgain || ++errors > kMaxErrorsInRow) {
      // The decoder wants input; after the end of the input it has nothing left.
      errors = 0;
      if (r->input_ended)
        r->decoder_drained = 1;
      else
        feed_decoder(r);
    }
    // Any other result dropped a packet the decoder could not decode; it
    // asks for input again on the next call.
  }
  if (!r->resampler || r->resampler_flushed) return false;
  r->resampler_flushed = 1;
  return resample(r, nullptr, 0) > 0;
}

// The seek target in FFmpeg's microsecond time base, from the input's start.
int64_t seek_target(const AudioReader_ *r, int64_t position) {
  const AVFormatContext *fc = r->format_ctx;
  int64_t start = fc->start_time == kNoPts ? 0 : fc->start_time;
  if (r->data_size == 0 || fc->duration == kNoPts) return start;
  return start + av_rescale_rnd(fc->duration, position, r->data_size, AV_ROUND_DOWN);
}

} // namespace

extern "C" {

AudioReader_ *AudioReader_AudioReader(AudioReader_ *self, int32_t mode) noexcept {
  if (!self) return nullptr;
  if (mode == 1) {
    // The WAV prototype; its name hides the type's within this block.
    extern const struct WaveAudioReader_ WaveAudioReader_;
    self->wav = WaveAudioReader_;
    WaveAudioReader_WaveAudioReader(&self->wav, 1);
    self->stream_index = -1;
    return self;
  }
  if (mode != 2) return nullptr;
  WaveAudioReader_WaveAudioReader(&self->wav, 2);
  release_decoder(self);
  return self;
}

uint32_t AudioReader_Initialize(AudioReader_ *self, const char *path) noexcept {
  if (!self || !path) return ZEL_READER_FAILED;
  register_once();
  release_decoder(self);
  WaveAudioReader_ *wav = &self->wav;
  bool fifo = is_fifo(path);
  if (!fifo && wav->Initialize && wav->Validate && wav->Initialize(wav, path) == ZEL_READER_OK)
    self->use_wav = wav->Validate(wav) == ZEL_READER_OK ? 1 : 0;
  if (self->use_wav) return ZEL_READER_OK;
  // The decoder reads the path on its own; the WAV reader's file is not needed.
  WaveAudioReader_WaveAudioReader(wav, 2);
  // FFmpeg would block opening a FIFO that has no writer: it gets the
  // descriptor once the first byte is there, non-blocking, so its reads
  // stay under the interrupt callback.
  char pipe_url[32];
  if (fifo) {
    int fd = open_fifo(self, path);
    if (fd < 0) return ZEL_READER_FAILED;
    self->pipe_fd = fd;
    self->owns_pipe = 1;
    std::snprintf(pipe_url, sizeof pipe_url, "pipe:%d", fd);
    path = pipe_url;
  }
  AVFormatContext *fc = avformat_alloc_context();
  if (!fc) return ZEL_READER_FAILED;
  fc->interrupt_callback.callback = interrupt_cb;
  fc->interrupt_callback.opaque = self;
  IoDeadline guard(self);
  // On failure avformat_open_input frees the context.
  if (avformat_open_input(&fc, path, nullptr, nullptr) < 0) return ZEL_READER_FAILED;
  self->format_ctx = fc;
  return ZEL_READER_OK;
}

uint32_t AudioReader_Validate(AudioReader_ *self) noexcept {
  if (!self) return ZEL_READER_FAILED;
  if (self->use_wav) return ZEL_READER_OK;
  // The decoder is set up once; asking again gives the first answer.
  if (self->validated) return self->valid;
  self->valid = set_up_decoding(self) ? ZEL_READER_OK : ZEL_READER_FAILED;
  self->validated = 1;
  return self->valid;
}

int64_t AudioReader_GetDataSize(AudioReader_ *self) noexcept {
  if (!self) return 0;
  if (self->use_wav) return self->wav.GetDataSize(&self->wav);
  return decoding_ready(self) ? self->data_size : 0;
}

int64_t AudioReader_ReadData(AudioReader_ *self, void *buffer, int64_t length) noexcept {
  if (!self) return 0;
  if (self->use_wav) return self->wav.ReadData(&self->wav, buffer, length);
  if (!decoding_ready(self) || !buffer || length <= 0) return 0;
  length -= length % kPcmBytesPerFrame;
  auto *out = static_cast<uint8_t *>(buffer);
  int64_t written = 0;
  for (;;) {
    int64_t n = self->pcm_fill - self->pcm_offset;
    if (n > length - written) n = length - written;
    if (n > 0) {
      memcpy(out + written, self->pcm_buffer + self->pcm_offset, static_cast<size_t>(n));
      self->pcm_offset += n;
      written += n;
    }
    if (written == length || !next_batch(self)) break;
  }
  self->data_position += written;
  return written;
}

int64_t AudioReader_GetDataPosition(AudioReader_ *self) noexcept {
  if (!self) return 0;
  if (self->use_wav) return self->wav.GetDataPosition(&self->wav);
  return decoding_ready(self) ? self->data_position : 0;
}

uint32_t AudioReader_SetDataPosition(AudioReader_ *self, int64_t position) noexcept {
  if (!self) return ZEL_READER_FAILED;
  if (self->use_wav) return self->wav.SetDataPosition(&self->wav, position);
  if (!decoding_ready(self) || position < 0) return ZEL_READER_FAILED;
  {
    IoDeadline guard(self);
    if (av_seek_frame(self->format_ctx, -1, seek_target(self, position), AVSEEK_FLAG_BACKWARD) < 0)
      return ZEL_READER_FAILED;
  }
  // A decoder drained at the end of the input takes packets again only after
  // a flush; one still running keeps what it holds, delivered before the
  // PCM from the new position.
  if (self->input_ended) {
    avcodec_flush_buffers(self->codec_ctx);
    if (self->resampler) swr_init(self->resampler);
    self->input_ended = self->decoder_drained = self->resampler_flushed = 0;
  }
  self->data_position = position;
  return ZEL_READER_OK;
}

int64_t AudioReader_GetDuration(AudioReader_ *self) noexcept {
  if (!self) return 0;
  if (self->use_wav) return self->wav.GetDuration(&self->wav);
  return decoding_ready(self) ? self->data_size / kPcmBytesPerSecond : 0;
}

uint32_t AudioReader_SetProgress(AudioReader_ *self, int64_t seconds) noexcept {
  if (!self) return 0;
  if (self->use_wav) return self->wav.SetProgress(&self->wav, seconds);
  if (!decoding_ready(self) || seconds < 0 || seconds > INT64_MAX / kPcmBytesPerSecond) return 0;
  auto seek = self->SetDataPosition ? self->SetDataPosition : AudioReader_SetDataPosition;
  return seek(self, seconds * kPcmBytesPerSecond);
}

int64_t AudioReader_GetProgress(AudioReader_ *self) noexcept {
  if (!self) return 0;
  if (self->use_wav) return self->wav.GetProgress(&self->wav);
  return decoding_ready(self) ? self->data_position / kPcmBytesPerSecond : 0;
}

// Exported under the type's own name (audio/reader_prototypes.h); from here
// on the plain name is the object, the type is `struct AudioReader_`.
ZEL_EXPORT extern const struct AudioReader_ AudioReader_ =
    zel::reader_prototype<struct AudioReader_, AudioReader_Initialize, AudioReader_Validate,
                          AudioReader_GetDataSize, AudioReader_ReadData, AudioReader_GetDataPosition,
                          AudioReader_SetDataPosition, AudioReader_GetDuration, AudioReader_SetProgress,
                          AudioReader_GetProgress>();

} // extern "C"

namespace zel {

struct AudioReader_ *audio_reader_new() noexcept {
  auto *r = static_cast<struct AudioReader_ *>(zel_malloc(sizeof(struct AudioReader_)));
  if (!r) return nullptr;
  *r = AudioReader_;
  return AudioReader_AudioReader(r, 1);
}

void audio_reader_delete(struct AudioReader_ *reader) noexcept {
  if (!reader) return;
  AudioReader_AudioReader(reader, 2);
  zel_free(reader);
}

void audio_reader_set_io_timeout_for_test(int64_t ms) noexcept {
  g_io_timeout_ms.store(ms > 0 ? ms : kIoTimeoutMs, std::memory_order_relaxed);
}

} // namespace zel
