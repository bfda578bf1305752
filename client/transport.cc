// Transport control of a client: pause with its time-out, resume, stop,
// volume, seek, position and the timeline's calls. The streaming itself is
// the engine's (client/group.h): a client playing alone streams through an
// engine of its own.
#include "client/client.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

#include "client/api_lock.h"
#include "client/group.h"
#include "client/now_playing.h"
#include "http/http_msg.h"
#include "rtp/rtp_server.h"
#include "rtsp/rtsp_client.h"
#include "runtime/log.h"
#include "runtime/speaker.h"
#include "runtime/thread.h"
#include "runtime/timer.h"

namespace zel {
namespace {

constexpr int64_t kRate = kStreamSampleRate;

// One request and its reply (exchange_ok): 0 for a 200, else 1.
uint32_t reply_is_ok(zelcast_client *client, const std::function<uint32_t()> &send) {
  return exchange_ok(client, send) == ZELCAST_OK ? 0 : 1;
}

int32_t pause_timeout(zel_timer *timer, void *data) {
  auto *client = static_cast<zelcast_client *>(data);
  if (!load_flag(client->paused)) return ZEL_TIMER_LISTENER_END;
  // A resume or release that stops this timer meanwhile wins.
  LibraryThreadScope scope(timer_stopping, timer);
  ZEL_LOGI("paused timeout, stop & disconnect connection\n");
  zelcast_client_stop(client);
  zelcast_client_disconnect(client);
  return ZEL_TIMER_LISTENER_END;
}

void release_pause_timer(zelcast_client *client) {
  end_timer(client->pause_timer);
}

// The engine streaming the client: its group's, else its own (null when it
// never played).
zelcast_group *streaming_engine(zelcast_client *client) {
  return client->group ? client->group : client->solo;
}

} // namespace

void stop_streaming(zelcast_client *client) {
  if (client->solo) engine_stop(client->solo);
}

int64_t heard_frame(zelcast_client *client) {
  return heard_frame_at(client, monotonic_us());
}

int64_t heard_frame_at(zelcast_client *client, uint64_t t_us) {
  zelcast_group *engine = streaming_engine(client);
  if (!engine) return 0;
  const EnginePosition p = engine_position(engine, t_us);
  return std::max<int64_t>(0, p.frame);
}

uint32_t flush_exchange(zelcast_client *client) {
  return reply_is_ok(client, [client] {
    return rtsp_client_send_flush(client->rtsp, rtp_server_get_sequence_number(client->audio_sender),
                                  rtp_server_get_timestamp(client->audio_sender));
  });
}

uint32_t stop_exchange(zelcast_client *client) {
  if (flush_exchange(client) != 0) return ZELCAST_ERR_FAILED;
  if (reply_is_ok(client, [client] { return rtsp_client_send_teardown(client->rtsp); }) != 0)
    return ZELCAST_ERR_FAILED;
  return ZELCAST_OK;
}

uint32_t volume_exchange(zelcast_client *client, float volume) {
  return reply_is_ok(client, [client, volume] { return rtsp_client_send_volume(client->rtsp, volume); });
}

bool clamp_volume(float volume, float &out) {
  if (!std::isfinite(volume)) return false;
  if (volume <= kVolumeMute)
    out = kVolumeMute;
  else
    out = std::clamp(volume, kVolumeMin, kVolumeMax);
  return true;
}

} // namespace zel

using namespace zel;

namespace {

uint32_t seek_frames(zelcast_client *client, int64_t frame) {
  if (client->group) return ZELCAST_ERR_IN_GROUP;
  if (!client->rtsp) return ZELCAST_ERR_NOT_CONNECTED;
  if (!is_recording(client)) return ZELCAST_ERR_NOT_RECORDING;
  if (frame < 0) return ZELCAST_ERR_INVALID_ARGUMENT;
  if (!client->solo || !engine_has_source(client->solo)) return ZELCAST_ERR_FAILED;
  const uint32_t r = engine_seek(client->solo, frame);
  if (r == ZELCAST_ERR_NOT_RECORDING) return ZELCAST_ERR_FAILED;
  if (r == ZELCAST_OK) now_playing_send_progress(client);
  return r;
}

} // namespace

extern "C" {

uint32_t zelcast_client_pause(zelcast_client *client) noexcept {
  if (!client) return ZELCAST_ERR_FAILED;
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_FAILED;
  if (client->group) return ZELCAST_ERR_IN_GROUP;
  set_paused(client, 1);
  const bool recording = is_recording(client);
  if (client->solo && engine_pause(client->solo, client->rtsp != nullptr) == ZELCAST_OK) {
    client->saved_frame = heard_frame(client);
  } else {
    // Nothing streams: a FLUSH all the same, as the speaker may hold audio.
    if (client->rtsp) flush_exchange(client);
    if (!recording) client->saved_frame = 0;
  }
  if (!client->pause_timer) {
    client->pause_timer = zel_timer_new(kPauseTimeoutUs, 1);
    if (client->pause_timer) {
      zel_timer_set_listener(client->pause_timer, pause_timeout, client);
      zel_timer_start(client->pause_timer);
    }
  }
  return ZELCAST_OK;
}

uint32_t zelcast_client_resume(zelcast_client *client) noexcept {
  if (!client) return ZELCAST_ERR_FAILED;
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_FAILED;
  if (client->group) return ZELCAST_ERR_IN_GROUP;
  release_pause_timer(client);
  if (is_connected(client)) {
    const bool was_paused = load_flag(client->paused);
    set_paused(client, 0);
    if (was_paused && is_recording(client) && client->solo) {
      // The engine anchors the resumed audio at once with a first sync.
      if (uint32_t r = engine_resume(client->solo); r != ZELCAST_OK && r != ZELCAST_ERR_NOT_RECORDING) return r;
      now_playing_send_progress(client);
    }
    return ZELCAST_OK;
  }
  // A client that never connected has no speaker to reconnect to.
  if (client->host[0] == '\0') return ZELCAST_ERR_NOT_CONNECTED;
  set_paused(client, 0);
  ZEL_LOGI("connection is disconnected, must reconnect\n");
  if (uint32_t r = reconnect_speaker(client, kReconnectTimeoutMs); r != 0) return r;
  const float volume = std::atomic_ref<float>(client->volume).load();
  uint32_t r = ZELCAST_OK;
  if (client->stream) {
    // The application's stream plays on from the frame the speaker had reached.
    PlaySource what;
    what.stream = client->stream;
    what.start_frame = client->saved_frame;
    r = play_source(client, what, volume);
  } else {
    char path[kPathWidth];
    std::copy(std::begin(client->path), std::end(client->path), path);
    r = play_from_frame(client, path, client->saved_frame, volume);
  }
  // A replay that failed leaves the client as the loss did, so that the next
  // resume reconnects and replays again rather than finding it connected.
  if (r != ZELCAST_OK) zelcast_client_disconnect(client);
  return r;
}

uint32_t zelcast_client_stop(zelcast_client *client) noexcept {
  if (!client) return ZELCAST_ERR_FAILED;
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_FAILED;
  if (client->group) return ZELCAST_ERR_IN_GROUP;
  // Nothing is sent after a stop: the engine ends first.
  stop_streaming(client);
  uint32_t result = ZELCAST_ERR_NOT_CONNECTED;
  if (is_connected(client)) result = stop_exchange(client);
  set_paused(client, 0);
  store_flag(client->idle, 1);
  rtp_server_drop_remainder(client->audio_sender);
  return result;
}

uint32_t zelcast_client_set_volume(zelcast_client *client, float volume) noexcept {
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_FAILED;
  float sent = 0;
  if (!clamp_volume(volume, sent)) return ZELCAST_ERR_INVALID_ARGUMENT;
  if (!is_connected(client)) return ZELCAST_ERR_NOT_CONNECTED;
  std::atomic_ref<float>(client->volume).store(sent, std::memory_order_release);
  return volume_exchange(client, sent);
}

uint32_t zelcast_client_set_progress(zelcast_client *client, int64_t seconds) noexcept {
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_FAILED;
  if (seconds > INT64_MAX / kRate) return ZELCAST_ERR_INVALID_ARGUMENT;
  return seek_frames(client, seconds < 0 ? -1 : seconds * kRate);
}

uint32_t zelcast_client_seek_ms(zelcast_client *client, int64_t ms) noexcept {
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_FAILED;
  if (ms > INT64_MAX / kRate) return ZELCAST_ERR_INVALID_ARGUMENT;
  return seek_frames(client, ms < 0 ? -1 : ms * kRate / 1000);
}

int64_t zelcast_client_get_progress(zelcast_client *client) noexcept {
  ApiLock api(client);
  if (!api.ok()) return 0;
  if (client->group) return group_progress(client->group);
  if (!is_recording(client)) return 0;
  if (!client->solo || !engine_has_source(client->solo)) return -1;
  return heard_frame(client) / kRate;
}

int64_t zelcast_client_get_duration(zelcast_client *client) noexcept {
  ApiLock api(client);
  if (!api.ok()) return 0;
  if (client->group) return group_duration(client->group);
  if (!is_recording(client)) return 0;
  if (!client->solo || !engine_has_source(client->solo)) return -1;
  return group_duration(client->solo);
}

int64_t zelcast_client_get_position_ms(zelcast_client *client) noexcept {
  if (!client) return -1;
  // Read without the call lock: the engine's clock has a lock of its own.
  zelcast_group *group = load_group(client);
  zelcast_group *engine = group ? group : client->solo;
  if (!engine) return 0;
  const EnginePosition p = engine_position(engine, monotonic_us());
  return p.frame < 0 ? 0 : p.frame * 1000 / kRate;
}

int64_t zelcast_client_get_duration_ms(zelcast_client *client) noexcept {
  if (!client) return -1;
  zelcast_group *group = load_group(client);
  zelcast_group *engine = group ? group : client->solo;
  if (!engine) return 0;
  return engine_position(engine, monotonic_us()).duration * 1000 / kRate;
}

uint32_t zelcast_client_get_timestamp(zelcast_client *client, zelcast_timestamp *out) noexcept {
  if (!client || !out) return ZELCAST_ERR_FAILED;
  zelcast_group *group = load_group(client);
  zelcast_group *engine = group ? group : client->solo;
  if (!engine) {
    out->frame_position = 0;
    out->nano_time = static_cast<int64_t>(monotonic_us()) * 1000;
    return ZELCAST_ERR_NOT_RECORDING;
  }
  return engine_timestamp(engine_position(engine, monotonic_us()), out);
}

uint32_t zelcast_client_set_playout_delay_ms(zelcast_client *client, uint32_t ms) noexcept {
  if (!client) return ZELCAST_ERR_FAILED;
  if (ms > kMaxPlayoutDelayMs) return ZELCAST_ERR_INVALID_ARGUMENT;
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_FAILED;
  client->playout_ms = ms;
  engine_set_playout_delay(client->solo, static_cast<uint32_t>(uint64_t{ms} * kRate / 1000));
  return ZELCAST_OK;
}

uint32_t zelcast_client_get_source_result(zelcast_client *client) noexcept {
  if (!client) return ZELCAST_ERR_FAILED;
  // The engine's own lock only: no call in flight is waited for.
  zelcast_group *group = load_group(client);
  zelcast_group *engine = group ? group : client->solo;
  return engine ? engine_source_result(engine) : uint32_t{ZELCAST_OK};
}

uint32_t zelcast_client_set_network_buffer(zelcast_client *client, uint32_t buffer_ms,
                                           uint32_t stall_limit_ms) noexcept {
  if (!client) return ZELCAST_ERR_FAILED;
  ApiLock api(client);
  if (!api.ok() || !client->solo) return ZELCAST_ERR_FAILED;
  return engine_set_network_buffer(client->solo, buffer_ms, stall_limit_ms);
}

} // extern "C"
