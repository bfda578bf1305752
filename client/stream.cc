// The public calls of an application's PCM stream (audio/pcm_stream.h) and
// of playing a stream or a file descriptor on a client.
#include <unistd.h>

#include <cstdint>

#include "audio/pcm_stream.h"
#include "client/client.h"
#include "zelcast/zelcast.h"

// The public handle is the stream object itself, under an opaque type.
using namespace zel;

namespace {

constexpr uint32_t kMaxWriteTimeoutMs = 60000;

PcmStream *as_stream(zelcast_stream *s) {
  return reinterpret_cast<PcmStream *>(s);
}

uint32_t write_result(int r) {
  if (r == 1) return ZELCAST_ERR_STREAM_DRAINED;
  if (r == 2) return ZELCAST_ERR_INVALID_ARGUMENT;
  return ZELCAST_OK;
}

} // namespace

extern "C" {

uint32_t zelcast_stream_new(uint32_t format, uint32_t sample_rate, uint32_t channels, uint32_t buffer_ms,
                            zelcast_stream **out) noexcept {
  if (!out) return ZELCAST_ERR_FAILED;
  *out = nullptr;
  if (format < ZELCAST_PCM_S16 || format > ZELCAST_PCM_F32 || sample_rate < kPcmMinRate ||
      sample_rate > kPcmMaxRate || channels < 1 || channels > kPcmMaxChannels ||
      (buffer_ms != 0 && (buffer_ms < PcmStream::kMinBufferMs || buffer_ms > PcmStream::kMaxBufferMs)))
    return ZELCAST_ERR_INVALID_ARGUMENT;
  PcmStream *s = PcmStream::create(static_cast<PcmFormat>(format), sample_rate, channels, buffer_ms);
  if (!s) return ZELCAST_ERR_NO_MEMORY;
  *out = reinterpret_cast<zelcast_stream *>(s);
  return ZELCAST_OK;
}

zelcast_stream *zelcast_stream_clone(zelcast_stream *stream) noexcept {
  if (stream) as_stream(stream)->clone();
  return stream;
}

void zelcast_stream_release(zelcast_stream *stream) noexcept {
  if (stream) as_stream(stream)->release();
}

uint32_t zelcast_stream_write(zelcast_stream *stream, const void *data, uint32_t frames, uint32_t timeout_ms,
                              uint32_t *written) noexcept {
  if (written) *written = 0;
  if (!stream) return ZELCAST_ERR_FAILED;
  if (timeout_ms > kMaxWriteTimeoutMs) return ZELCAST_ERR_INVALID_ARGUMENT;
  int64_t taken = 0;
  const int r = as_stream(stream)->write(data, frames, timeout_ms, &taken);
  if (written) *written = static_cast<uint32_t>(taken);
  return write_result(r);
}

int64_t zelcast_stream_write_nonblocking(zelcast_stream *stream, const void *data, uint32_t frames) noexcept {
  if (!stream) return -1;
  int64_t taken = 0;
  return as_stream(stream)->write(data, frames, 0, &taken) == 0 ? taken : -1;
}

uint32_t zelcast_stream_drain(zelcast_stream *stream) noexcept {
  if (!stream) return ZELCAST_ERR_FAILED;
  return as_stream(stream)->drain() == 0 ? uint32_t{ZELCAST_OK} : uint32_t{ZELCAST_ERR_STREAM_DRAINED};
}

uint32_t zelcast_stream_flush(zelcast_stream *stream) noexcept {
  if (!stream) return ZELCAST_ERR_FAILED;
  as_stream(stream)->flush();
  return ZELCAST_OK;
}

uint32_t zelcast_stream_get_state(zelcast_stream *stream, zelcast_stream_state *out) noexcept {
  if (!stream || !out) return ZELCAST_ERR_FAILED;
  const PcmStreamCounts c = as_stream(stream)->counts();
  out->buffered_frames = c.buffered;
  out->capacity_frames = c.capacity;
  out->written_frames = c.written;
  out->sent_frames = c.position;
  out->underruns = c.underruns;
  out->in_underrun = c.underrun ? 1 : 0;
  out->underrun_frames = c.underrun_frames;
  out->drained = c.draining ? 1 : 0;
  return ZELCAST_OK;
}

uint32_t zelcast_client_play_stream(zelcast_client *client, zelcast_stream *stream, float volume) noexcept {
  if (!client || !stream) return ZELCAST_ERR_FAILED;
  PlaySource what;
  what.stream = as_stream(stream);
  return play_source(client, what, volume);
}

uint32_t zelcast_client_play_fd(zelcast_client *client, int fd, uint32_t flags, int64_t start_ms,
                                float volume) noexcept {
  const bool close_it = (flags & ZELCAST_FD_CLOSE) != 0;
  bool taken = false;
  uint32_t r = ZELCAST_ERR_INVALID_ARGUMENT;
  if (!client) {
    r = ZELCAST_ERR_FAILED;
  } else if (fd < 0) {
    r = ZELCAST_ERR_OPEN_SOURCE;
  } else if ((flags & ~uint32_t{ZELCAST_FD_CLOSE}) == 0 && start_ms >= 0 && start_ms <= INT64_MAX / 44100) {
    PlaySource what;
    what.fd = fd;
    what.close_fd = close_it;
    what.fd_taken = &taken;
    what.start_frame = start_ms * 44100 / 1000;
    r = play_source(client, what, volume);
  }
  if (close_it && !taken && fd >= 0) close(fd);
  return r;
}

} // extern "C"
