// Session setup: opens the source and takes the RTSP session from connected
// to recording (OPTIONS, ANNOUNCE with the stream's description and wrapped
// key, SETUP, RECORD, volume), then starts the pump timer.
#include "client/client.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include <openssl/err.h>
#include <openssl/rsa.h>

#include "audio/audio_reader.h"
#include "audio/ffmpeg_log.h"
#include "audio/pcm_stream.h"
#include "audio/reader_prototypes.h"
#include "client/api_lock.h"
#include "client/group.h"
#include "client/now_playing.h"
#include "client/results.h"
#include "crypto/apple_key.h"
#include "crypto/base64.h"
#include "http/http_msg.h"
#include "rtp/rtp_server.h"
#include "rtp/rtp_time.h"
#include "rtsp/rtsp_client.h"
#include "rtsp/rtsp_reply.h"
#include "rtsp/sdp.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/speaker.h"
#include "runtime/thread.h"
#include "runtime/timer.h"

namespace zel {

namespace {

struct FreeDeleter {
  void operator()(void *p) const noexcept { zel_free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

// Wraps the sender's AES key under the key text setting and encodes key and
// IV for the description. False when the key cannot be wrapped.
bool wrap_session_key(zelcast_client *client, Text &key_b64, Text &iv_b64) {
  Ref<apple_key> key = Ref<apple_key>::adopt(apple_key_new());
  RSA *rsa = key ? apple_key_get_private_key(key.get()) : nullptr;
  int size = 0;
  std::unique_ptr<unsigned char, FreeDeleter> wrapped;
  if (rsa) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The key object hands out the RSA handle itself, so the RSA calls stay.
    size = RSA_size(rsa);
    wrapped.reset(static_cast<unsigned char *>(zel_malloc(static_cast<uint32_t>(size))));
    if (wrapped)
      size = RSA_public_encrypt(16, rtp_server_get_aes_key(client->audio_sender), wrapped.get(), rsa,
                                RSA_PKCS1_OAEP_PADDING);
#pragma GCC diagnostic pop
  }
  key.reset();
  if (!rsa || !wrapped || size <= 0) {
    wrapped.reset();
    ERR_load_crypto_strings();
    unsigned long err = ERR_get_error();
    ZEL_LOGE("Encryption failed: %s", err ? ERR_error_string(err, nullptr) : "no usable RSA key");
    return false;
  }
  uint32_t len = 0;
  key_b64.reset(zel_base64_encode(&len, static_cast<uint32_t>(size), wrapped.get()));
  wrapped.reset();
  iv_b64.reset(zel_base64_encode(&len, 16, rtp_server_get_aes_iv(client->audio_sender)));
  return key_b64 && iv_b64;
}

// Opens the source and moves it to frame `start_frame`: 0 with *out the reader (the
// caller's), or the play result.
uint32_t open_source(zelcast_client *client, const PlaySource &what, struct AudioReader_ *&out) {
  out = nullptr;
  const int64_t start_frame = what.start_frame;
  if (what.stream) {
    // A reconnecting resume goes on from the frame the speaker had reached
    // when the history still holds it, else from where the stream is.
    if (start_frame > 0) what.stream->rewind(start_frame);
    out = pcm_stream_reader_new(what.stream, client->solo, engine_raise);
    return out ? uint32_t{ZELCAST_OK} : uint32_t{ZELCAST_ERR_STREAM_IN_USE};
  }
  struct AudioReader_ *reader = audio_reader_new();
  if (!reader) return ZELCAST_ERR_NO_MEMORY;
  // Another thread's disconnect or release ends an open that is waiting.
  reader->abort_flag = &client->aborting;
  ffmpeg_clear_last_problem();
  clear_last_error(client);
  uint32_t r = ZELCAST_OK;
  const bool opened = what.fd >= 0 ? audio_reader_open_fd(reader, what.fd, what.close_fd) == ZEL_READER_OK
                                   : reader->Initialize(reader, what.path) == ZEL_READER_OK;
  if (what.fd >= 0 && what.fd_taken) *what.fd_taken = true;
  // The name the last error gives the source.
  char name[32];
  if (what.fd >= 0) std::snprintf(name, sizeof name, "fd:%d", what.fd);
  const char *path = what.fd >= 0 ? name : what.path ? what.path : "";
  if (!opened) {
    r = ZELCAST_ERR_OPEN_SOURCE;
    source_open_failed(client, path, r);
  } else if (reader->Validate(reader) != ZEL_READER_OK) {
    r = ZELCAST_ERR_BAD_SOURCE;
    source_open_failed(client, path, r);
  } else {
    // A WAV source of no samples has nothing to play; a start at or beyond
    // the end of a source of known length would play nothing either.
    const int64_t size = reader->GetDataSize(reader);
    if (reader->use_wav && size == 0)
      r = ZELCAST_ERR_BAD_SOURCE;
    else if (start_frame > 0 && size > 0 && start_frame * kBytesPerFrame >= size)
      r = ZELCAST_ERR_INVALID_ARGUMENT;
    else if (start_frame > 0 && reader->SetDataPosition(reader, start_frame * kBytesPerFrame) != ZEL_READER_OK)
      r = ZELCAST_ERR_FAILED;
  }
  if (r != ZELCAST_OK) {
    audio_reader_delete(reader);
    return r;
  }
  out = reader;
  return ZELCAST_OK;
}

// A received reply (read with rtsp/rtsp_reply.h), released when it goes out
// of scope.
struct Reply {
  zel_http_msg *msg = nullptr;
  Reply() = default;
  Reply(const Reply &) = delete;
  Reply &operator=(const Reply &) = delete;
  ~Reply() {
    if (msg) zel_http_msg_release(msg);
  }
};

// The handshake's clock: every exchange waits only for what is left of the
// whole handshake's time, the answer to a password challenge included.
class Handshake {
public:
  explicit Handshake(zelcast_client *client) : client_(client), start_(get_now_time_ms()) {}
  zelcast_client *client() const { return client_; }
  // The one place a handshake request meets its reply: sends with `send`
  // and reads the reply matched to it; a speaker that asks for a password
  // gets it (exchange_authorized). 0 when a reply came in time (its status
  // is the caller's to judge), ZELCAST_ERR_AUTH, else ZELCAST_ERR_FAILED.
  uint32_t exchange(const std::function<uint32_t()> &send, Reply &reply) const {
    uint32_t elapsed = get_now_time_ms() - start_;
    if (elapsed >= kHandshakeTimeoutMs) return ZELCAST_ERR_FAILED;
    return exchange_authorized(client_, send, reply.msg, kHandshakeTimeoutMs - elapsed);
  }
  // As exchange, and a status other than 200 is ZELCAST_ERR_FAILED.
  uint32_t expect_ok(const std::function<uint32_t()> &send) const {
    uint32_t elapsed = get_now_time_ms() - start_;
    if (elapsed >= kHandshakeTimeoutMs) return ZELCAST_ERR_FAILED;
    return exchange_ok(client_, send, kHandshakeTimeoutMs - elapsed);
  }

private:
  zelcast_client *client_;
  uint32_t start_;
};

uint32_t announce(const Handshake &hs) {
  zelcast_client *client = hs.client();
  Text key_b64, iv_b64;
  if (client->encrypt && !wrap_session_key(client, key_b64, iv_b64)) return ZELCAST_ERR_FAILED;
  char sdp[kSdpBufferSize];
  build_sdp({client->alac != 0, client->encrypt != 0, rtsp_client_get_self_ip(client->rtsp),
             rtsp_client_get_peer_ip(client->rtsp), key_b64.get(), iv_b64.get()},
            sdp);
  key_b64.reset();
  iv_b64.reset();
  return hs.expect_ok([&] { return rtsp_client_send_announce(client->rtsp, sdp); });
}

// The speaker's ports come from this session's SETUP reply alone: without a
// Transport header or a usable server_port there is nowhere to send audio.
uint32_t setup(const Handshake &hs) {
  zelcast_client *client = hs.client();
  zel_speaker_set_server_port(client->speaker, 0);
  zel_speaker_set_ctrl_port(client->speaker, 0);
  zel_speaker_set_timing_port(client->speaker, 0);
  // A timing request from here on is this session's.
  std::atomic_ref<uint32_t>(client->timing_since_ms).store(GetTickCount(), std::memory_order_relaxed);
  rtp_server_start(client->audio_sender);
  rtp_time_server_start(client->time_server);
  Reply reply;
  uint32_t r = hs.exchange(
      [&] {
        return rtsp_client_send_setup(client->rtsp, rtp_server_get_port(client->audio_sender),
                                      rtp_time_server_get_port(client->time_server));
      },
      reply);
  if (r != 0) return r;
  if (reply_status(reply.msg) != kRtspStatusOk) return ZELCAST_ERR_FAILED;
  std::optional<TransportPorts> ports = reply_transport(reply.msg);
  if (!ports) {
    const char *transport = reply_transport_text(reply.msg);
    ZEL_LOGI("SETUP reply without a usable server_port: %s", transport ? transport : "(no Transport)");
    return ZELCAST_ERR_PROTOCOL;
  }
  zel_speaker_set_server_port(client->speaker, ports->server_port);
  zel_speaker_set_ctrl_port(client->speaker, ports->control_port);
  zel_speaker_set_timing_port(client->speaker, ports->timing_port);
  rtsp_client_set_state(client->rtsp, RTSP_STATE_READY);
  zel_speaker_set_sample_rate(client->speaker, kSpeakerSampleRate);
  zel_speaker_set_latency(client->speaker, kInitialLatencyFrames);
  return ZELCAST_OK;
}

// RECORD and the volume; the engine's timeline sends the session's syncs.
uint32_t record(const Handshake &hs, float volume) {
  zelcast_client *client = hs.client();
  {
    Reply reply;
    uint32_t r = hs.exchange(
        [&] {
          return rtsp_client_send_record(client->rtsp, 0, -1,
                                         rtp_server_get_sequence_number(client->audio_sender),
                                         rtp_server_get_timestamp(client->audio_sender));
        },
        reply);
    // Any status will do: some speakers answer RECORD with 453 and play.
    if (r != 0) return r;
    if (std::optional<uint32_t> latency = reply_audio_latency(reply.msg))
      zel_speaker_set_latency(client->speaker, *latency);
  }
  rtsp_client_set_state(client->rtsp, RTSP_STATE_RECORDING);
  client->recording_since_ms = GetTickCount();
  if (uint32_t r = hs.expect_ok([&] { return rtsp_client_send_volume(client->rtsp, volume); }); r != 0)
    return r;
  zel_speaker_set_streaming(client->speaker, 1);
  return ZELCAST_OK;
}

// Every failure is ZELCAST_ERR_FAILED but a refused password
// (ZELCAST_ERR_AUTH) and a SETUP reply without ports (ZELCAST_ERR_PROTOCOL).
uint32_t handshake(zelcast_client *client, float volume) {
  Handshake hs(client);
  if (uint32_t r = hs.expect_ok([&] { return rtsp_client_send_options(client->rtsp); }); r != 0) return r;
  if (uint32_t r = announce(hs); r != 0) return r;
  if (uint32_t r = setup(hs); r != 0) return r;
  return record(hs, volume);
}

} // namespace

uint32_t await_reply_msg(zelcast_client *client, uint32_t sent, uint32_t timeout_ms, zel_http_msg **out) {
  *out = nullptr;
  if (sent != 0) return 1;
  return rtsp_client_recv_reply(client->rtsp, out, timeout_ms) == 0 ? 0 : 1;
}

} // namespace zel

using namespace zel;

namespace {

uint32_t play_locked(zelcast_client *client, const PlaySource &what, float volume) {
  float sent_volume = 0;
  if (!clamp_volume(volume, sent_volume)) return ZELCAST_ERR_INVALID_ARGUMENT;
  if (!client->rtsp) {
    if (client->host[0] == '\0') return ZELCAST_ERR_NOT_CONNECTED;
    if (uint32_t r = reconnect_speaker(client, kReconnectTimeoutMs); r != 0) return r;
  }
  if (!is_connected(client)) return ZELCAST_ERR_NOT_CONNECTED;
  end_timer(client->pause_timer);
  // The path may be the client's own stored path (a reconnecting resume).
  // A reconnecting resume opens a descriptor again by its number while the
  // application owns it; a stream, or a descriptor the library closed, has
  // nothing to open again.
  char source[kPathWidth] = "";
  if (what.path) std::strncpy(source, what.path, sizeof source - 1);
  if (what.fd >= 0 && !what.close_fd) std::snprintf(source, sizeof source, "fd:%d", what.fd);
  source[sizeof source - 1] = '\0';
  const int64_t start_frame = what.start_frame;
  struct AudioReader_ *reader = nullptr;
  if (uint32_t r = open_source(client, what, reader); r != 0) return r;
  SourceTags tags = audio_reader_get_tags(reader);
  set_paused(client, 0);
  std::atomic_ref<float>(client->volume).store(sent_volume, std::memory_order_release);
  // The engine runs the handshake when the session is not recording yet.
  if (uint32_t r = engine_play(client->solo, reader, sent_volume, source); r != 0) return r;
  store_flag(client->idle, 0);
  std::memcpy(client->path, source, sizeof source);
  set_stream_source(client, what.stream);
  client->saved_frame = start_frame;
  now_playing_source_started(client, std::move(tags));
  return ZELCAST_OK;
}

} // namespace

namespace zel {

uint32_t member_handshake(zelcast_client *client, float volume) {
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_FAILED;
  if (load_flag(client->aborting)) return ZELCAST_ERR_ABORTED;
  if (!is_connected(client)) return ZELCAST_ERR_NOT_CONNECTED;
  if (is_recording(client)) return ZELCAST_OK;
  std::atomic_ref<float>(client->volume).store(volume, std::memory_order_release);
  return unless_aborted(handshake(client, volume), load_flag(client->aborting));
}

uint32_t play_from_frame(zelcast_client *client, const char *path, int64_t start_frame, float volume) {
  PlaySource what;
  what.path = path;
  what.start_frame = start_frame;
  return play_locked(client, what, volume);
}

void set_stream_source(zelcast_client *client, PcmStream *stream) {
  if (stream) stream->clone();
  if (client->stream) client->stream->release();
  client->stream = stream;
}

uint32_t play_source(zelcast_client *client, const PlaySource &what, float volume) {
  if (!client) return ZELCAST_ERR_FAILED;
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_FAILED;
  if (client->group) return ZELCAST_ERR_IN_GROUP;
  if (load_flag(client->aborting)) return ZELCAST_ERR_ABORTED;
  return unless_aborted(play_locked(client, what, volume), load_flag(client->aborting));
}

} // namespace zel

extern "C" uint32_t zelcast_client_play_audio(zelcast_client *client, const char *path, int64_t start,
                                              float volume) noexcept {
  if (!client || !path) return ZELCAST_ERR_OPEN_SOURCE;
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_FAILED;
  if (client->group) return ZELCAST_ERR_IN_GROUP;
  if (load_flag(client->aborting)) return ZELCAST_ERR_ABORTED;
  if (start > INT64_MAX / kStreamSampleRate) return ZELCAST_ERR_INVALID_ARGUMENT;
  PlaySource what;
  what.path = path;
  what.start_frame = start < 0 ? 0 : start * kStreamSampleRate;
  uint32_t result = play_locked(client, what, volume);
  // Read after the play: its wait is what an abort ends.
  return unless_aborted(result, load_flag(client->aborting));
}
