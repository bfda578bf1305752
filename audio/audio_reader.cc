// Decoding audio reader: offers each source to the embedded WAV reader first
// and otherwise demultiplexes, decodes and converts it with FFmpeg into
// 44,100 Hz s16 stereo PCM, delivered in whatever slices the caller asks for.
#include "audio/audio_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <string>

#include "runtime/log.h"
#include "runtime/memory.h"

// FFmpeg's error and timestamp macros expand to C casts; take their values once.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
namespace {
constexpr int kErrEof = AVERROR_EOF;
constexpr int kErrAgain = AVERROR(EAGAIN);
constexpr int kErrExit = AVERROR_EXIT;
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
constexpr int kQueueSize = static_cast<int>(sizeof(AudioReader_::queued) / sizeof(AudioReader_::queued[0]));
// A seek lands this far (seconds) before its target at first: decoders give
// wrong samples for a few frames after a seek (an MP3 decoder lacks its bit
// reservoir, an AAC one its overlap), and these fall in the part dropped.
constexpr int64_t kSeekMarginSeconds = 1;
// Seeks that land past their margin go back by a factor of 4 each time;
// after this many the source is decoded from its start.
constexpr int kSeekRetries = 3;
// Source samples the resampler is fed before a seek's target, so that its
// filter holds the same history as in a linear decode.
constexpr int64_t kResamplerWarmUp = 256;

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

void drop_queue(AudioReader_ *r) {
  for (int i = 0; i < r->queued_count; ++i)
    av_frame_free(&r->queued[i]);
  r->queued_count = r->queued_head = 0;
}

// A descriptor's custom I/O: a regular file by offset, anything else by
// read() in short polls that look at the interrupt callback, so a pipe
// whose writer stalls gives up as a network read does.
int fd_read(void *opaque, uint8_t *buf, int size) noexcept {
  auto *r = static_cast<AudioReader_ *>(opaque);
  for (;;) {
    ssize_t n;
    if (r->fd_seekable) {
      n = pread(r->src_fd, buf, static_cast<size_t>(size), r->fd_offset);
      if (n > 0) r->fd_offset += n;
    } else {
      pollfd p{r->src_fd, POLLIN, 0};
      if (poll(&p, 1, 20) == 0) {
        if (interrupt_cb(r)) return kErrExit;
        continue;
      }
      n = read(r->src_fd, buf, static_cast<size_t>(size));
    }
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return kErrEof;
    if (errno == EAGAIN || errno == EINTR) {
      if (interrupt_cb(r)) return kErrExit;
      if (errno == EAGAIN) {
        pollfd p{r->src_fd, POLLIN, 0};
        poll(&p, 1, 20);
      }
      continue;
    }
    return AVERROR(errno);
  }
}

int64_t fd_seek(void *opaque, int64_t offset, int whence) noexcept {
  auto *r = static_cast<AudioReader_ *>(opaque);
  if (!r->fd_seekable) return AVERROR(ESPIPE);
  struct stat st {};
  const bool sized = fstat(r->src_fd, &st) == 0;
  switch (whence & ~AVSEEK_FORCE) {
  case AVSEEK_SIZE: return sized ? static_cast<int64_t>(st.st_size) : AVERROR(ENOSYS);
  case SEEK_SET: break;
  case SEEK_CUR: offset += r->fd_offset; break;
  case SEEK_END:
    if (!sized) return AVERROR(ENOSYS);
    offset += static_cast<int64_t>(st.st_size);
    break;
  default: return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  r->fd_offset = offset;
  return offset;
}

void release_fd_io(AudioReader_ *r) {
  if (r->fd_io) {
    av_freep(&r->fd_io->buffer);
    avio_context_free(&r->fd_io);
  }
  if (r->close_fd && r->src_fd >= 0) close(r->src_fd);
  r->close_fd = r->fd_seekable = 0;
  r->src_fd = -1;
  r->fd_offset = 0;
}

// "fd:N" with N a descriptor number; -1 for anything else.
int fd_of_path(const char *path) {
  if (std::strncmp(path, "fd:", 3) != 0 || path[3] < '0' || path[3] > '9') return -1;
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(path + 3, &end, 10);
  return errno == 0 && *end == '\0' && v <= INT_MAX ? static_cast<int>(v) : -1;
}

constexpr int kFdBufferBytes = 32768;

// Frees the decoding side and clears every field except the slots and `wav`.
void release_decoder(AudioReader_ *r) {
  zel_free(r->pcm_buffer);
  av_frame_free(&r->frame);
  av_packet_free(&r->packet);
  swr_free(&r->resampler);
  avcodec_free_context(&r->codec_ctx);
  avformat_close_input(&r->format_ctx);
  release_fd_io(r);
  if (r->external_release) r->external_release(r->external);
  r->external = nullptr;
  r->external_release = nullptr;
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
  drop_queue(r);
  zel_free(r->source_name);
  r->source_name = nullptr;
  r->index_rate = 0;
  r->pts_origin = r->next_index = r->drop_before = r->drop_output = r->source_samples = 0;
  r->origin_known = r->in_preroll = r->end_reason = r->damage_logged = 0;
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

uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The samples an MP3 decodes to, from the Xing (or Info) header of its
// first frame and the LAME tag after it: frames × samples per frame less
// the encoder's delay and padding, which FFmpeg trims the same way. `b`
// holds `n` bytes from the first frame's header on. 0 when there is no
// such header or it gives no frame count.
int64_t lame_samples(const uint8_t *b, size_t n) {
  if (n < 4 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0 || ((b[1] >> 1) & 3) != 1) return 0;
  const bool mpeg1 = ((b[1] >> 3) & 3) == 3;
  const bool mono = (b[3] >> 6) == 3;
  size_t at = 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
  if (n < at + 8 || (std::memcmp(b + at, "Xing", 4) != 0 && std::memcmp(b + at, "Info", 4) != 0)) return 0;
  const uint32_t flags = be32(b + at + 4);
  at += 8;
  if (!(flags & 1)) return 0;
  const int64_t frames = be32(b + at);
  at += 4;
  if (flags & 2) at += 4;   // byte count
  if (flags & 4) at += 100; // table of contents
  if (flags & 8) at += 4;   // quality
  const int64_t total = frames * (mpeg1 ? 1152 : 576);
  if (n < at + 24) return total;
  const uint8_t *tag = b + at;
  if (std::memcmp(tag, "LAME", 4) != 0 && std::memcmp(tag, "Lavf", 4) != 0 &&
      std::memcmp(tag, "Lavc", 4) != 0)
    return total;
  const int64_t delay = tag[21] << 4 | tag[22] >> 4;
  const int64_t padding = (tag[22] & 0x0F) << 8 | tag[23];
  return total > delay + padding ? total - delay - padding : 0;
}

// Reads the start of a seekable MP3 input (after any ID3v2 tag) for its
// Xing/LAME header and puts the input back where it was.
int64_t mp3_samples(AVFormatContext *fc) {
  AVIOContext *pb = fc->pb;
  if (!pb || !(pb->seekable & AVIO_SEEKABLE_NORMAL)) return 0;
  const int64_t was = avio_tell(pb);
  uint8_t b[4096];
  int64_t start = 0;
  int got = avio_seek(pb, 0, SEEK_SET) < 0 ? -1 : avio_read(pb, b, 10);
  if (got == 10 && std::memcmp(b, "ID3", 3) == 0)
    start = 10 + (b[5] & 0x10 ? 10 : 0) +
            ((b[6] & 0x7F) << 21 | (b[7] & 0x7F) << 14 | (b[8] & 0x7F) << 7 | (b[9] & 0x7F));
  int64_t samples = 0;
  if (got >= 0 && avio_seek(pb, start, SEEK_SET) >= 0 && (got = avio_read(pb, b, sizeof b)) > 0) {
    // The first frame header within what was read.
    for (int i = 0; i + 4 <= got && samples == 0; ++i)
      if (b[i] == 0xFF && (b[i + 1] & 0xE0) == 0xE0) {
        samples = lame_samples(b + i, static_cast<size_t>(got - i));
        break;
      }
  }
  avio_seek(pb, was, SEEK_SET);
  return samples;
}

uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The samples a seekable WAV input's data chunk declares (FFmpeg takes the
// smaller of that and what the file holds, so a cut file would look whole).
// 0 when the header does not say.
int64_t wav_samples(AVFormatContext *fc) {
  AVIOContext *pb = fc->pb;
  if (!pb || !(pb->seekable & AVIO_SEEKABLE_NORMAL)) return 0;
  const int64_t was = avio_tell(pb);
  uint8_t b[4096];
  int got = avio_seek(pb, 0, SEEK_SET) < 0 ? -1 : avio_read(pb, b, sizeof b);
  avio_seek(pb, was, SEEK_SET);
  if (got < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) return 0;
  uint32_t align = 0;
  for (int64_t at = 12; at + 8 <= got;) {
    const uint32_t size = le32(b + at + 4);
    if (std::memcmp(b + at, "fmt ", 4) == 0 && at + 22 <= got) align = b[at + 20] | b[at + 21] << 8;
    if (std::memcmp(b + at, "data", 4) == 0)
      return align > 0 && size != 0 && size != UINT32_MAX ? size / align : 0;
    at += 8 + size + (size & 1);
  }
  return 0;
}

// The source's length in samples at the decoder's rate, as exactly as the
// container gives it; 0 unknown.
int64_t source_samples_of(AudioReader_ *r) {
  AVFormatContext *fc = r->format_ctx;
  const AVStream *st = fc->streams[r->stream_index];
  if (st->codecpar->codec_id == AV_CODEC_ID_MP3) {
    if (int64_t n = mp3_samples(fc); n > 0) return n;
  }
  if (std::strcmp(fc->iformat->name, "wav") == 0) {
    if (int64_t n = wav_samples(fc); n > 0) return n;
  }
  if (st->duration != kNoPts && st->duration > 0 && st->time_base.num > 0)
    return av_rescale_q(st->duration, st->time_base, AVRational{1, r->index_rate});
  return 0;
}

// A decoder for the chosen stream, opened; null on failure.
AVCodecContext *new_decoder(const AudioReader_ *r) {
  AVStream *st = r->format_ctx->streams[r->stream_index];
  const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return nullptr;
  AVCodecContext *c = avcodec_alloc_context3(codec);
  if (!c || avcodec_parameters_to_context(c, st->codecpar) < 0) {
    avcodec_free_context(&c);
    return nullptr;
  }
  c->pkt_timebase = st->time_base;
  if (avcodec_open2(c, codec, nullptr) < 0) avcodec_free_context(&c);
  return c;
}

bool open_decoder(AudioReader_ *r) {
  r->codec_ctx = new_decoder(r);
  if (!r->codec_ctx) return false;
  r->frame = av_frame_alloc();
  r->packet = av_packet_alloc();
  return r->frame && r->packet;
}

// The source named for the log: a URL's password is left out.
char *source_name_of(const char *path) {
  std::string name = path;
  if (size_t scheme = name.find("://"); scheme != std::string::npos) {
    size_t host = scheme + 3;
    size_t end = name.find_first_of("/?#", host);
    size_t at = name.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= host) {
      size_t colon = name.find(':', host);
      if (colon != std::string::npos && colon < at) name.erase(colon, at - colon);
    }
  }
  auto *copy = static_cast<char *>(zel_malloc(static_cast<uint32_t>(name.size() + 1)));
  if (copy) std::memcpy(copy, name.c_str(), name.size() + 1);
  return copy;
}

// Damage the decoder skips is reported once per reader, never while a
// seek decodes towards its target (a decoder may well stumble there).
void note_damage(AudioReader_ *r) {
  if (r->in_preroll || r->damage_logged) return;
  r->damage_logged = 1;
  const int64_t ms = r->index_rate > 0 ? r->next_index * 1000 / r->index_rate : 0;
  ZEL_LOGW("audio source %s: damaged data near %lld:%02lld.%03lld skipped, decoding goes on",
           r->source_name ? r->source_name : "?", static_cast<long long>(ms / 60000),
           static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
}

// Hands the decoder the next packet of the chosen stream; at the end of the
// input (or a read error) it starts draining the decoder instead and notes
// why the input ended.
void feed_decoder(AudioReader_ *r) {
  for (;;) {
    int rc;
    {
      IoDeadline guard(r);
      rc = av_read_frame(r->format_ctx, r->packet);
    }
    if (rc < 0) {
      // A demultiplexer that stumbles on the cut end of a file may report
      // invalid data rather than the end; the input itself says it ended.
      AVIOContext *pb = r->format_ctx->pb;
      bool eof = rc == kErrEof || (rc != kErrExit && pb && avio_feof(pb) && pb->error == 0);
      r->end_reason = eof ? 1 : 2;
      r->input_ended = 1;
      avcodec_send_packet(r->codec_ctx, nullptr);
      return;
    }
    bool ours = r->packet->stream_index == r->stream_index;
    // A packet the decoder rejects is dropped; decoding goes on with the next.
    if (ours) {
      int sent = avcodec_send_packet(r->codec_ctx, r->packet);
      if (sent < 0 && sent != kErrAgain && sent != kErrEof) note_damage(r);
    }
    av_packet_unref(r->packet);
    if (ours) return;
  }
}

// The next decoded frame from the decoder into r->frame. False once the
// decoder has given its last one.
bool decode_frame(AudioReader_ *r) {
  int errors = 0;
  while (!r->decoder_drained) {
    int rc = avcodec_receive_frame(r->codec_ctx, r->frame);
    if (rc == 0) {
      if (r->frame->nb_samples > 0) return true;
      av_frame_unref(r->frame);
    } else if (rc == kErrEof) {
      r->decoder_drained = 1;
    } else if (rc == kErrAgain || ++errors > kMaxErrorsInRow) {
      // The decoder wants input; after the end of the input it has nothing left.
      errors = 0;
      if (r->input_ended)
        r->decoder_drained = 1;
      else
        feed_decoder(r);
    } else {
      // The decoder dropped a packet it could not decode; it asks for
      // input again on the next call.
      note_damage(r);
    }
  }
  return false;
}

// The next frame into r->frame: the held-back ones first, then the decoder's.
bool next_frame(AudioReader_ *r) {
  if (r->queued_head < r->queued_count) {
    av_frame_move_ref(r->frame, r->queued[r->queued_head]);
    av_frame_free(&r->queued[r->queued_head]);
    if (++r->queued_head == r->queued_count) r->queued_count = r->queued_head = 0;
    return true;
  }
  return decode_frame(r);
}

// A frame's timestamp in samples at index_rate; kNoPts when it has none.
int64_t pts_samples(const AudioReader_ *r, const AVFrame *f) {
  int64_t ts = f->pts != kNoPts ? f->pts : f->best_effort_timestamp;
  if (ts == kNoPts) return kNoPts;
  AVRational tb = r->format_ctx->streams[r->stream_index]->time_base;
  return av_rescale_q_rnd(ts, tb, AVRational{1, r->index_rate},
                          static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

// Decodes up to kQueueSize frames into the queue and finds the timestamp
// (in samples) of the first one as most of them place it: each frame's
// timestamp less the samples queued before it. False when no frame has one.
bool queue_and_vote(AudioReader_ *r, int64_t *first) {
  std::array<int64_t, kQueueSize> votes{};
  int n_votes = 0;
  int64_t before = 0;
  while (r->queued_count < kQueueSize && decode_frame(r)) {
    AVFrame *f = av_frame_alloc();
    if (!f) break;
    av_frame_move_ref(f, r->frame);
    r->queued[r->queued_count++] = f;
    if (int64_t pts = pts_samples(r, f); pts != kNoPts) votes[n_votes++] = pts - before;
    before += f->nb_samples;
  }
  int best = 0, best_count = 0;
  for (int i = 0; i < n_votes; ++i) {
    int count = 0;
    for (int j = 0; j < n_votes; ++j)
      count += votes[j] == votes[i];
    if (count > best_count) {
      best = i;
      best_count = count;
    }
  }
  if (best_count > 0) *first = votes[best];
  return best_count > 0;
}

bool set_up_decoding(AudioReader_ *r) {
  AVFormatContext *fc = r->format_ctx;
  if (!fc) return false;
  fc->max_analyze_duration = kAnalyzeMicros;
  {
    IoDeadline guard(r);
    if (avformat_find_stream_info(fc, nullptr) < 0) return false;
  }
  r->stream_index = first_audio_stream(fc);
  if (r->stream_index < 0 || !open_decoder(r)) return false;
  AVCodecContext *c = r->codec_ctx;
  r->index_rate = c->sample_rate > 0 ? c->sample_rate : kOutRate;
  {
    IoDeadline guard(r);
    r->source_samples = source_samples_of(r);
  }
  r->data_size =
      r->source_samples > 0
          ? av_rescale_rnd(r->source_samples, kOutRate, r->index_rate, AV_ROUND_NEAR_INF) * kPcmBytesPerFrame
          : data_size_of(fc->duration);
  if (!settle_layout(&c->ch_layout)) return false;
  if (!set_up_conversion(r, &c->ch_layout, c->sample_fmt, c->sample_rate)) return false;
  // The first frames tell how timestamps map to positions: the first
  // sample a linear decode delivers is position 0.
  r->origin_known = queue_and_vote(r, &r->pts_origin) ? 1 : 0;
  return true;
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

// Drops what a seek still has to drop from the batch just made; the bytes
// left to deliver.
int64_t drop_output(AudioReader_ *r) {
  int64_t frames = std::min(r->drop_output, r->pcm_fill / kPcmBytesPerFrame);
  r->pcm_offset = frames * kPcmBytesPerFrame;
  r->drop_output -= frames;
  return r->pcm_fill - r->pcm_offset;
}

// Turns the decoded frame into the next batch of PCM, less the samples
// before a seek's target. Returns the bytes to deliver (0 when none: all
// dropped, or the resampler kept them for now), or -1.
int64_t convert_frame(AudioReader_ *r) {
  AVFrame *f = r->frame;
  if (f->nb_samples <= 0) return 0;
  const int64_t index = r->next_index;
  r->next_index += f->nb_samples;
  if (r->next_index <= r->drop_before) return 0;
  const int skip = index < r->drop_before ? static_cast<int>(r->drop_before - index) : 0;
  const int n = f->nb_samples - skip;
  r->in_preroll = 0;
  if (!follow_frame_format(r, f)) return -1;
  const int channels = f->ch_layout.nb_channels;
  const auto format = static_cast<AVSampleFormat>(f->format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const int64_t sample_bytes = av_get_bytes_per_sample(format) * (planar ? 1 : channels);
  if (r->resampler) {
    const uint8_t **in = const_cast<const uint8_t **>(f->extended_data);
    std::array<const uint8_t *, 64> moved{};
    const int planes = planar ? channels : 1;
    if (skip > 0) {
      if (planes > static_cast<int>(moved.size())) return -1;
      for (int i = 0; i < planes; ++i)
        moved[i] = f->extended_data[i] + skip * sample_bytes;
      in = moved.data();
    }
    if (resample(r, in, n) < 0) return -1;
  } else {
    int64_t bytes = static_cast<int64_t>(n) * kPcmBytesPerFrame;
    if (!reserve(r, bytes)) return -1;
    memcpy(r->pcm_buffer, f->data[0] + skip * sample_bytes, static_cast<size_t>(bytes));
    r->pcm_fill = bytes;
  }
  return drop_output(r);
}

// Fills the PCM buffer with the next batch. False when the source has no
// more PCM or a size, conversion or allocation failure stops reading.
bool next_batch(AudioReader_ *r) {
  while (next_frame(r)) {
    int64_t made = convert_frame(r);
    av_frame_unref(r->frame);
    if (made < 0) return false;
    if (made > 0) return true;
  }
  while (r->resampler && !r->resampler_flushed) {
    // The resampler's tail, in as many batches as it takes.
    if (resample(r, nullptr, 0) <= 0) {
      r->resampler_flushed = 1;
      return false;
    }
    if (drop_output(r) > 0) return true;
  }
  return false;
}

// Back to the state of a reader that has decoded nothing since the input
// was moved: decoder, resampler and buffered PCM emptied. From the start,
// a new decoder: a flushed one keeps state that a fresh one lacks (the
// random noise an AAC decoder fills some bands with), and a decode from the
// start then differs from the first.
void flush_decoding(AudioReader_ *r, bool fresh = false) {
  AVCodecContext *c = fresh ? new_decoder(r) : nullptr;
  if (c) {
    avcodec_free_context(&r->codec_ctx);
    r->codec_ctx = c;
  } else {
    avcodec_flush_buffers(r->codec_ctx);
  }
  if (r->resampler) swr_init(r->resampler);
  drop_queue(r);
  r->pcm_fill = r->pcm_offset = 0;
  r->input_ended = r->decoder_drained = r->resampler_flushed = 0;
  r->end_reason = 0;
}

// Leaves the reader at the end of the source.
void park_at_end(AudioReader_ *r) {
  flush_decoding(r);
  r->input_ended = r->decoder_drained = r->resampler_flushed = 1;
  r->end_reason = 1;
}

bool input_seekable(const AudioReader_ *r) {
  const AVIOContext *pb = r->format_ctx->pb;
  return !pb || (pb->seekable & AVIO_SEEKABLE_NORMAL);
}

// Seeks the input to `from` (source samples; <= 0 the start).
bool seek_input(AudioReader_ *r, int64_t from) {
  AVFormatContext *fc = r->format_ctx;
  const AVStream *st = fc->streams[r->stream_index];
  int64_t ts;
  if (from <= 0 || !r->origin_known) {
    ts = st->start_time != kNoPts ? st->start_time : 0;
  } else {
    ts = av_rescale_q(from + r->pts_origin, AVRational{1, r->index_rate}, st->time_base);
  }
  IoDeadline guard(r);
  // The start is sought forwards from well before it: the first packets
  // (an AAC encoder's priming frame) may lie before the stream's start time.
  if (ts == (st->start_time != kNoPts ? st->start_time : 0) &&
      av_seek_frame(fc, r->stream_index, ts - av_rescale_q(10, AVRational{1, 1}, st->time_base), 0) >= 0)
    return true;
  return av_seek_frame(fc, r->stream_index, ts, AVSEEK_FLAG_BACKWARD) >= 0;
}

// Positions decoding at output frame `target`: seeks to a margin before
// it, takes the index of the first frames decoded there and arranges for
// everything before the target to be dropped. The source sample the
// resampler starts from lies on the grid where source and output samples
// coincide, a little before the target, so its output has the phase and
// history of a linear decode.
bool seek_exact(AudioReader_ *r, int64_t target) {
  const int64_t in = r->index_rate;
  const bool rate_change = in != kOutRate;
  const int64_t step = rate_change ? in / std::gcd(in, static_cast<int64_t>(kOutRate)) : 1;
  int64_t start = av_rescale_rnd(target, in, kOutRate, AV_ROUND_DOWN) - (rate_change ? kResamplerWarmUp : 0);
  start = std::max<int64_t>(0, start - start % step);
  const int64_t start_out = av_rescale(start, kOutRate, in);
  bool moved = false;
  for (int attempt = 0; attempt <= kSeekRetries; ++attempt) {
    const int64_t margin = in * kSeekMarginSeconds << (2 * attempt);
    const int64_t from =
        attempt == kSeekRetries || !r->origin_known ? 0 : std::max<int64_t>(0, start - margin);
    if (!seek_input(r, from)) {
      if (!moved) return false;
      break; // keep what the last seek found
    }
    moved = true;
    flush_decoding(r, from <= 0);
    int64_t first = 0;
    bool known = queue_and_vote(r, &first) && r->origin_known;
    int64_t index = known ? first - r->pts_origin : 0;
    if (r->queued_count == 0) {
      // Nothing decodes after this point: the target lies past the end.
      park_at_end(r);
      return true;
    }
    // Without timestamps only a decode from the start can count samples.
    if (!known && from > 0) continue;
    r->next_index = index;
    r->drop_before = start;
    r->drop_output = target - start_out;
    r->in_preroll = 1;
    if (index <= start || from <= 0) return true;
    // The input came back later than asked: go back further.
  }
  return true;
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
    self->src_fd = -1;
    return self;
  }
  if (mode != 2) return nullptr;
  WaveAudioReader_WaveAudioReader(&self->wav, 2);
  release_decoder(self);
  return self;
}

uint32_t AudioReader_Initialize(AudioReader_ *self, const char *path) noexcept {
  if (!self || !path) return ZEL_READER_FAILED;
  if (int fd = fd_of_path(path); fd >= 0) return zel::audio_reader_open_fd(self, fd, false);
  register_once();
  release_decoder(self);
  self->source_name = source_name_of(path);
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
  position -= position % kPcmBytesPerFrame;
  // An input read once from front to back cannot go anywhere else; staying
  // where it is needs no seek.
  if (!input_seekable(self)) return position == self->data_position ? ZEL_READER_OK : ZEL_READER_FAILED;
  // Well past the end of a source of known length there is nothing to
  // find. Up to a second past it the input is asked all the same: the
  // length a container announces may fall short of what decodes (an AAC
  // encoder's padding).
  if (self->data_size > 0 && position > self->data_size + kPcmBytesPerSecond) {
    park_at_end(self);
    self->data_position = self->data_size;
    return ZEL_READER_OK;
  }
  if (!seek_exact(self, position / kPcmBytesPerFrame)) {
    if (self->data_size == 0 || position < self->data_size) return ZEL_READER_FAILED;
    park_at_end(self);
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

int64_t audio_reader_frames(struct AudioReader_ *reader) noexcept {
  return reader ? AudioReader_GetDataSize(reader) / kPcmBytesPerFrame : 0;
}

ReaderEndState audio_reader_end_state(const struct AudioReader_ *r) noexcept {
  ReaderEndState st;
  if (!r) return st;
  if (r->use_wav) {
    // The WAV reader reads straight from the file: it ends at the end of
    // its data chunk unless the file stops delivering before.
    const WaveAudioReader_ &w = r->wav;
    if (!w.validated || !w.format_ok || !w.file) return st;
    st.position_frames = w.data_position / kPcmBytesPerFrame;
    st.announced_frames = w.data_size / kPcmBytesPerFrame;
    if (w.data_size - w.data_position < kPcmBytesPerFrame)
      st.end = ReaderEnd::kClean;
    else if (ferror(w.file))
      st.end = ReaderEnd::kError;
    else if (feof(w.file))
      st.end =
          st.announced_frames - st.position_frames > kEarlyEndFrames ? ReaderEnd::kEarly : ReaderEnd::kClean;
    return st;
  }
  if (!r->valid || !r->validated) return st;
  st.position_frames = r->data_position / kPcmBytesPerFrame;
  st.announced_frames = r->data_size / kPcmBytesPerFrame;
  // Still something to deliver: not ended yet.
  bool done = r->decoder_drained && (!r->resampler || r->resampler_flushed) && r->pcm_offset >= r->pcm_fill &&
              r->queued_head >= r->queued_count;
  if (!done || r->end_reason == 0) return st;
  if (r->end_reason == 2)
    st.end = ReaderEnd::kError;
  else if (st.announced_frames > 0 && st.announced_frames - st.position_frames > kEarlyEndFrames)
    st.end = ReaderEnd::kEarly;
  else
    st.end = ReaderEnd::kClean;
  return st;
}

uint32_t audio_reader_open_fd(struct AudioReader_ *r, int fd, bool close_it) noexcept {
  if (!r) {
    if (close_it && fd >= 0) close(fd);
    return ZEL_READER_FAILED;
  }
  register_once();
  release_decoder(r);
  WaveAudioReader_WaveAudioReader(&r->wav, 2);
  if (fd < 0) return ZEL_READER_FAILED;
  r->src_fd = fd;
  r->close_fd = close_it ? 1 : 0;
  char name[32];
  std::snprintf(name, sizeof name, "fd:%d", fd);
  r->source_name = source_name_of(name);
  struct stat st {};
  r->fd_seekable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
  r->fd_offset = 0;
  auto *buffer = static_cast<uint8_t *>(av_malloc(kFdBufferBytes));
  if (!buffer) return ZEL_READER_FAILED;
  r->fd_io =
      avio_alloc_context(buffer, kFdBufferBytes, 0, r, fd_read, nullptr, r->fd_seekable ? fd_seek : nullptr);
  if (!r->fd_io) {
    av_free(buffer);
    return ZEL_READER_FAILED;
  }
  r->fd_io->seekable = r->fd_seekable ? AVIO_SEEKABLE_NORMAL : 0;
  AVFormatContext *fc = avformat_alloc_context();
  if (!fc) return ZEL_READER_FAILED;
  fc->pb = r->fd_io;
  fc->flags |= AVFMT_FLAG_CUSTOM_IO;
  fc->interrupt_callback.callback = interrupt_cb;
  fc->interrupt_callback.opaque = r;
  IoDeadline guard(r);
  // On failure avformat_open_input frees the context but not the I/O.
  if (avformat_open_input(&fc, name, nullptr, nullptr) < 0) return ZEL_READER_FAILED;
  r->format_ctx = fc;
  return ZEL_READER_OK;
}

bool audio_reader_can_seek(const struct AudioReader_ *r) noexcept {
  return audio_reader_seekable(r);
}

bool audio_reader_seekable(const struct AudioReader_ *r) noexcept {
  if (!r || r->external) return false;
  if (r->use_wav) return true;
  return r->format_ctx && input_seekable(r);
}

void audio_reader_set_io_timeout_for_test(int64_t ms) noexcept {
  g_io_timeout_ms.store(ms > 0 ? ms : kIoTimeoutMs, std::memory_order_relaxed);
}

} // namespace zel
