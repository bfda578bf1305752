// The client object: creation and release of every component, configuration,
// connect and disconnect, and the bridge from remote-control commands to the
// application's events.
#include "client/client.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "audio/audio_reader.h"
#include "client/api_lock.h"
#include "client/dacp_server.h"
#include "client/now_playing.h"
#include "rtp/rtp_server.h"
#include "rtp/rtp_time.h"
#include "rtsp/rtsp_client.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/ref.h"
#include "runtime/speaker.h"
#include "runtime/thread.h"
#include "runtime/timer.h"

namespace zel {
namespace {

void copy_text(char *dst, size_t width, const char *src) {
  std::strncpy(dst, src ? src : "", width - 1);
  dst[width - 1] = '\0';
}

// Commands of the speaker become events 1 to 4; a volume becomes event 6
// once it is stored as the client's volume.
void on_dacp_command(dacp_server *, int32_t command, const char *text, const char *peer_ip, void *data) {
  auto *client = static_cast<zelcast_client *>(data);
  zelcast_event_listener listener = client->listener;
  if (!listener || command < DACP_CMD_PREVITEM || command > DACP_CMD_VOLUME) return;
  uint32_t event = static_cast<uint32_t>(command);
  if (command == DACP_CMD_VOLUME) {
    float v = text ? std::strtof(text, nullptr) : 0.0f;
    std::atomic_ref<float>(client->volume).store(v, std::memory_order_release);
    event = ZELCAST_EVENT_VOLUME;
  }
  listener(client, event, text, peer_ip, client->listener_data);
}

void release_components(zelcast_client *client) {
  if (client->api_mutex) zel_mutex_release(client->api_mutex);
  if (client->pause_timer) zel_timer_release(client->pause_timer);
  if (client->sync_timer) zel_timer_release(client->sync_timer);
  if (client->pump_timer) zel_timer_release(client->pump_timer);
  client->pause_timer = client->sync_timer = client->pump_timer = nullptr;
  store_flag(client->timers_running, 0);
  destroy_reader(client);
  if (client->mutex) zel_mutex_release(client->mutex);
  if (client->pump_mutex) zel_mutex_release(client->pump_mutex);
  if (client->speaker) zel_speaker_release(client->speaker);
  if (client->rtsp) rtsp_client_release(client->rtsp);
  if (client->audio_sender) rtp_server_release(client->audio_sender);
  if (client->time_server) rtp_time_server_release(client->time_server);
  if (client->dacp) dacp_server_release(client->dacp);
  now_playing_release(client);
  zel_free(client);
}

// Ends every thread of the client while holding the call lock, so a library
// thread inside a call finishes first and one waiting for the lock gives up
// as its thread is stopped; then frees everything.
void teardown(zelcast_client *client) {
  {
    ApiLock api(client);
    if (client->pause_timer) zel_timer_stop(client->pause_timer);
    stop_timers(client);
    dacp_server_stop(client->dacp);
    rtp_server_stop(client->audio_sender);
    rtp_time_server_stop(client->time_server);
  }
  release_components(client);
}

} // namespace

bool is_connected(const zelcast_client *client) {
  return client->rtsp && rtsp_client_get_status(client->rtsp) == 2;
}

bool is_recording(const zelcast_client *client) {
  return client->rtsp && rtsp_client_get_state(client->rtsp) == RTSP_STATE_RECORDING;
}

void set_paused(zelcast_client *client, uint8_t value) {
  if (SpinLock.IsOwner(&client->spin_lock)) {
    store_flag(client->paused, value);
    return;
  }
  SpinLock.Lock(&client->spin_lock);
  store_flag(client->paused, value);
  SpinLock.Unlock(&client->spin_lock);
}

void destroy_reader(zelcast_client *client) {
  if (!client->reader) return;
  AudioReader_AudioReader(client->reader, 2);
  zel_free(client->reader);
  client->reader = nullptr;
}

void stop_timers(zelcast_client *client) {
  if (client->sync_timer) {
    zel_timer_stop(client->sync_timer);
    zel_timer_release(client->sync_timer);
    client->sync_timer = nullptr;
  }
  if (client->pump_timer) {
    zel_timer_stop(client->pump_timer);
    zel_timer_release(client->pump_timer);
    client->pump_timer = nullptr;
  }
  store_flag(client->timers_running, 0);
}

} // namespace zel

using namespace zel;

extern "C" {

zelcast_client *zelcast_client_new(void) noexcept {
  auto *client = static_cast<zelcast_client *>(zel_calloc(sizeof(zelcast_client)));
  if (!client) return nullptr;
  client->ref_count = 1;
  client->speaker = zel_speaker_new();
  client->time_server = client->speaker ? rtp_time_server_new() : nullptr;
  client->audio_sender = client->time_server ? rtp_server_new(client->speaker) : nullptr;
  client->dacp = client->audio_sender ? dacp_server_new() : nullptr;
  client->mutex = client->dacp ? zel_mutex_new() : nullptr;
  client->pump_mutex = client->mutex ? zel_mutex_new() : nullptr;
  client->api_mutex = client->pump_mutex ? zel_mutex_new() : nullptr;
  if (!client->api_mutex) {
    release_components(client);
    return nullptr;
  }
  dacp_server_set_listener(client->dacp, on_dacp_command, client);
  client->idle = 1;
  client->volume = -10.0f;
  return client;
}

zelcast_client *zelcast_client_clone(zelcast_client *client) noexcept {
  if (client) ref_acquire(client->ref_count);
  return client;
}

void *teardown_thread(void *data) {
  teardown(static_cast<zelcast_client *>(data));
  return nullptr;
}

void zelcast_client_release(zelcast_client *client) noexcept {
  if (!client || !ref_drop(client->ref_count)) return;
  if (dacp_on_handler_thread(client->dacp)) {
    // The last reference went inside a remote-control event: this thread is
    // one the teardown has to wait for, so another thread does it.
    pthread_attr_t attr;
    pthread_t thread;
    bool started = pthread_attr_init(&attr) == 0 &&
                   pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                   pthread_create(&thread, &attr, teardown_thread, client) == 0;
    pthread_attr_destroy(&attr);
    if (!started) ZEL_LOGI("client not released: no thread for its teardown");
    return;
  }
  teardown(client);
}

void zelcast_client_set_event_listener(zelcast_client *client, zelcast_event_listener listener,
                                       void *user_data) noexcept {
  if (!client) return;
  client->listener = listener;
  client->listener_data = user_data;
}

uint32_t zelcast_client_set_encode(zelcast_client *client, int alac) noexcept {
  if (!client) return ZELCAST_ERR_FAILED;
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_FAILED;
  if (is_connected(client)) return ZELCAST_ERR_CONNECTED;
  client->alac = static_cast<uint8_t>(alac & 1);
  rtp_server_set_alac_encode(client->audio_sender, client->alac);
  return ZELCAST_OK;
}

uint32_t zelcast_client_set_encrypt(zelcast_client *client, int encrypt) noexcept {
  if (!client) return ZELCAST_ERR_FAILED;
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_FAILED;
  if (is_connected(client)) return ZELCAST_ERR_CONNECTED;
  client->encrypt = static_cast<uint8_t>(encrypt & 1);
  rtp_server_set_aes_encrypt(client->audio_sender, client->encrypt);
  return ZELCAST_OK;
}

uint32_t zelcast_client_connect(zelcast_client *client, const char *host, uint16_t port,
                                uint32_t timeout_ms) noexcept {
  if (!client || !host) return ZELCAST_ERR_CONNECT;
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_CONNECT;
  if (is_connected(client)) return ZELCAST_ERR_CONNECTED;
  if (client->rtsp) {
    rtsp_client_release(client->rtsp);
    client->rtsp = nullptr;
  }
  client->rtsp = rtsp_client_new();
  if (!client->rtsp) return ZELCAST_ERR_NO_SESSION;
  ZEL_LOGI("connect to %s:%d", host, port);
  uint32_t r = rtsp_client_connect(client->rtsp, host, port, timeout_ms);
  uint32_t result = ZELCAST_OK;
  if (r == 0) {
    zel_speaker_set_ip(client->speaker, host);
    dacp_server_set_active_remote(client->dacp, rtsp_client_get_active_remote(client->rtsp));
    dacp_server_start(client->dacp);
  } else {
    result = r == 6 ? ZELCAST_ERR_TIMEOUT : ZELCAST_ERR_CONNECT;
  }
  // Copied from a scratch buffer: a reconnect passes the client's own field.
  char copy[kHostWidth];
  copy_text(copy, sizeof copy, host);
  std::memcpy(client->host, copy, sizeof copy);
  client->port = port;
  return result;
}

uint32_t zelcast_client_disconnect(zelcast_client *client) noexcept {
  if (!client) return ZELCAST_ERR_NOT_CONNECTED;
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_FAILED;
  if (!client->rtsp) return ZELCAST_ERR_NOT_CONNECTED;
  // The remote-control server cannot be stopped from one of its own
  // connection threads: that thread would wait for itself.
  if (dacp_on_handler_thread(client->dacp)) return ZELCAST_ERR_FAILED;
  dacp_server_stop(client->dacp);
  // Streaming stops whether or not the connection is still open, so a lost
  // connection leaves no timer or endpoint running behind the caller's back.
  // The timers go first: they send through the endpoints.
  stop_timers(client);
  rtp_server_stop(client->audio_sender);
  rtp_time_server_stop(client->time_server);
  uint32_t result = rtsp_client_get_status(client->rtsp) == 0 ? ZELCAST_ERR_NOT_CONNECTED : ZELCAST_OK;
  // A lost session goes too, so the next play reconnects.
  rtsp_client_disconnect(client->rtsp);
  rtsp_client_release(client->rtsp);
  client->rtsp = nullptr;
  return result;
}

int zelcast_client_isconnected(zelcast_client *client) noexcept {
  ApiLock api(client);
  if (!api.ok()) return 0;
  return client && is_connected(client) ? 1 : 0;
}

uint16_t zelcast_client_get_dacp_port(zelcast_client *client) noexcept {
  return client ? dacp_server_get_port(client->dacp) : 0;
}

const char *zelcast_client_get_dacp_id(zelcast_client *client) noexcept {
  ApiLock api(client);
  if (!api.ok()) return nullptr;
  return client->rtsp ? rtsp_client_get_dacp_id(client->rtsp) : nullptr;
}

} // extern "C"
