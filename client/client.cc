// The client object: creation and release of every component, configuration,
// connect and disconnect, and the bridge from remote-control commands to the
// application's events.
#include "client/client.h"

#include <arpa/inet.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/audio_reader.h"
#include "audio/ffmpeg_log.h"
#include "client/api_lock.h"
#include "client/dacp_reply.h"
#include "client/dacp_server.h"
#include "client/events.h"
#include "client/group.h"
#include "client/now_playing.h"
#include "client/results.h"
#include "discovery/discovery.h"
#include "http/http_io.h"
#include "http/http_msg.h"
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

// Every command of the speaker is an event; a volume becomes event 6 once
// it is stored as the client's volume.
void on_dacp_command(dacp_server *, uint32_t event, const char *text, const char *peer_ip, void *data) {
  auto *client = static_cast<zelcast_client *>(data);
  if (event == ZELCAST_EVENT_VOLUME) {
    float v = text ? std::strtof(text, nullptr) : 0.0f;
    std::atomic_ref<float>(client->volume).store(v, std::memory_order_release);
  } else if ((event == ZELCAST_EVENT_REMOTE_SHUFFLE_STATE || event == ZELCAST_EVENT_REMOTE_REPEAT_STATE) && text &&
             text[0] >= '0' && text[0] <= (event == ZELCAST_EVENT_REMOTE_SHUFFLE_STATE ? '1' : '2') && !text[1]) {
    store_flag(event == ZELCAST_EVENT_REMOTE_SHUFFLE_STATE ? client->remote_shuffle : client->remote_repeat,
               static_cast<uint8_t>(text[0] - '0'));
  }
  raise_event(client, event, text, peer_ip);
}

// Where the stream is, in ms, for the speaker's remote control: the
// engine's clock, read without waiting for its streaming thread.
uint32_t remote_position_ms(zelcast_client *client) {
  const int64_t ms = zelcast_client_get_position_ms(client);
  return ms > 0 ? static_cast<uint32_t>(ms) : 0;
}

uint32_t remote_duration_ms(zelcast_client *client) {
  const int64_t ms = zelcast_client_get_duration_ms(client);
  return ms > 0 ? static_cast<uint32_t>(ms) : 0;
}

// The player as the speaker's remote control sees it. Read only when no
// call is in flight (a handshake may hold the client for seconds, and the
// speaker gives up on an answer after half a second).
bool read_remote_state(dacp_server *, DacpPlayerState &state, void *data) {
  auto *client = static_cast<zelcast_client *>(data);
  ApiLock api(client, ApiLock::TryOnly{});
  if (!api.ok()) return false;
  state.volume = dacp_volume_level(std::atomic_ref<float>(client->volume).load(std::memory_order_acquire));
  if (!is_recording(client))
    state.play_state = kDacpStopped;
  else if (load_flag(client->paused))
    state.play_state = kDacpPaused;
  else
    state.play_state = load_flag(client->idle) && !client->group ? kDacpStopped : kDacpPlaying;
  char title[256], artist[256], album[256];
  zelcast_client_get_track_info(client, title, sizeof title, artist, sizeof artist, album, sizeof album);
  state.title = title;
  state.artist = artist;
  state.album = album;
  state.position_ms = remote_position_ms(client);
  state.duration_ms = remote_duration_ms(client);
  state.speaker_name = client->host;
  state.speaker_id = client->speaker_device_id;
  state.shuffle = load_flag(client->remote_shuffle);
  state.repeat = load_flag(client->remote_repeat);
  return true;
}

// Draws the client's DACP id: 64 random bits as 16 hex digits, so a speaker
// can tell senders apart and route its remote commands to the right one. The
// first digit is never 0: a receiver that reads the id as a number and
// writes it back drops a leading zero, and then never finds the sender's
// remote-control service.
bool draw_dacp_id(char (&out)[kDacpIdWidth]) {
  unsigned char bytes[8];
  do {
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  } while ((bytes[0] >> 4) == 0);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < sizeof bytes; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  out[16] = '\0';
  return true;
}

// Replaces the client's RTSP session pointer where the abort path can see it.
void set_rtsp(zelcast_client *client, rtsp_client *rtsp) {
  rtsp_client *old = nullptr;
  {
    MutexLock lock(client->rtsp_mutex);
    old = client->rtsp;
    client->rtsp = rtsp;
  }
  if (old) rtsp_client_release(old);
}

// The words of a failed connect: what the system said, with the address.
void report_connect_failure(zelcast_client *client, uint32_t result, const char *host, uint16_t port,
                            uint32_t timeout_ms) {
  if (result == ZELCAST_ERR_ABORTED) {
    set_last_error(client, "the connect to %s:%u was ended by a disconnect or release", host, port);
  } else if (result == ZELCAST_ERR_TIMEOUT) {
    set_last_error(client, "connect to %s:%u: no answer within %u ms", host, port, timeout_ms);
  } else if (int os = rtsp_client_get_last_os_error(client->rtsp); os != 0) {
    set_last_error(client, "connect to %s:%u: %s", host, port, std::strerror(os));
  } else {
    set_last_error(client, "connect to %s:%u failed", host, port);
  }
  char detail[kLastErrorWidth];
  zelcast_client_get_last_error(client, detail, sizeof detail);
  ZEL_LOGI("%s", detail);
}

// Ends a wait of the call in flight at once, without waiting for the call
// lock: the RTSP connection is closed under it and the reader's open gives
// up. The call that then holds the lock clears the flag.
void begin_abort(zelcast_client *client) {
  store_flag(client->aborting, 1);
  MutexLock lock(client->rtsp_mutex);
  if (client->rtsp) rtsp_client_disconnect(client->rtsp);
}

void stop_watch(zelcast_client *client) {
  end_timer(client->watch_timer);
}

// Not a state of the connection: the speaker stopped sending timing requests
// and did not answer when asked.
constexpr int32_t kWatchSilent = 100;
// Nor this: the speaker announced another address and stopped answering at
// the one connected to.
constexpr int32_t kWatchMoved = 101;

const char *loss_reason(int32_t state) {
  switch (state) {
  case RTSP_WATCH_RESET: return "connection reset";
  case RTSP_WATCH_UNREACHABLE: return "speaker unreachable";
  case kWatchSilent: return "speaker silent";
  case kWatchMoved: return "speaker moved";
  default: return "connection closed";
  }
}

// A streaming speaker sends timing requests every few seconds. One that has
// sent some in this session and then none for kSilentMs is asked with an
// OPTIONS request (at most once per kSilentMs); false when it does not
// answer in time. A speaker that sends none at all is left to the
// connection's own checks.
bool speaker_answers(zelcast_client *client) {
  if (!is_recording(client) || load_flag(client->idle) || load_flag(client->paused)) return true;
  uint32_t last = rtp_time_server_get_last_request_ms(client->time_server);
  uint32_t now = GetTickCount();
  // Differences of the wrapping millisecond clock.
  if (last == 0 || static_cast<int32_t>(last - client->recording_since_ms) < 0) return true;
  if (now - last < kSilentMs || now - client->probed_ms < kSilentMs) return true;
  client->probed_ms = now;
  zel_http_msg *reply = nullptr;
  uint32_t sent = rtsp_client_send_options(client->rtsp);
  bool answered = await_reply_msg(client, sent, kProbeTimeoutMs, &reply) == 0;
  if (reply) zel_http_msg_release(reply);
  return answered;
}

// While streaming, the speaker's audio port has refused the packets (ICMP
// port unreachable) for kRtpRefusedMs without a pause: the receiver is gone,
// not restarting its ports for a moment.
bool audio_refused(zelcast_client *client) {
  if (!is_recording(client) || load_flag(client->idle) || load_flag(client->paused)) return false;
  return rtp_server_refused_for_ms(client->audio_sender, monotonic_us() / 1000) >= kRtpRefusedMs;
}

// The session is gone from the speaker's side: stop streaming and release
// it as a disconnect does, keeping the position the listener had reached by
// `gone_us` (monotonic microseconds), when the speaker was last known to
// hold what was sent.
void drop_lost_session(zelcast_client *client, uint64_t gone_us) {
  end_timer(client->pause_timer);
  speaker_watch_end(client);
  dacp_server_stop(client->dacp);
  bool streaming = !load_flag(client->idle) && !load_flag(client->paused) && is_recording(client);
  // The engine stopped where the speaker was when it left its stream.
  if (streaming) client->saved_frame = heard_frame_at(client, gone_us);
  stop_streaming(client);
  rtp_server_stop(client->audio_sender);
  rtp_time_server_stop(client->time_server);
  rtsp_client_disconnect(client->rtsp);
  set_rtsp(client, nullptr);
  store_flag(client->connected, 0);
  set_paused(client, 0);
  store_flag(client->idle, 1);
}

// Every kWatchIntervalUs while a session's connection is open: looks at it
// (between requests only, so it never waits for a call in flight) and, once
// the speaker has gone, releases the session and raises the event once.
int32_t watch_tick(zel_timer *, void *data) {
  auto *client = static_cast<zelcast_client *>(data);
  char reason[32];
  char peer[kHostWidth];
  {
    ApiLock api(client, ApiLock::TryOnly{});
    if (!api.ok()) return ZEL_TIMER_LISTENER_CONTINUE;
    if (!client->rtsp) return ZEL_TIMER_LISTENER_END;
    int32_t state = rtsp_client_watch(client->rtsp);
    if (state == RTSP_WATCH_OPEN && audio_refused(client)) state = RTSP_WATCH_UNREACHABLE;
    if (state == RTSP_WATCH_OPEN && !speaker_answers(client)) state = kWatchSilent;
    // A speaker that moved stopped getting packets around its announcement:
    // it resumes from what it played then, repeating at most the delay
    // between sending and playing rather than leaving a gap.
    uint64_t gone_us = 0;
    if (state == RTSP_WATCH_OPEN && (gone_us = speaker_moved_away(client)) != 0) state = kWatchMoved;
    if (gone_us == 0) gone_us = monotonic_us();
    // A disconnect from another thread may have closed it: not a loss.
    if (state == RTSP_WATCH_OPEN || load_flag(client->aborting)) return ZEL_TIMER_LISTENER_CONTINUE;
    copy_text(reason, sizeof reason, loss_reason(state));
    std::memcpy(peer, client->host, sizeof peer);
    ZEL_LOGI("the connection to the speaker %s was lost (%s)", peer, reason);
    // Out of its group first: the group's pump stops sending to it.
    group_member_gone(client, reason, gone_us);
    drop_lost_session(client, gone_us);
  }
  raise_event(client, ZELCAST_EVENT_CONNECTION_LOST, reason, peer);
  return ZEL_TIMER_LISTENER_END;
}

void start_watch(zelcast_client *client) {
  stop_watch(client);
  client->watch_timer = zel_timer_new(kWatchIntervalUs, 0);
  if (!client->watch_timer) {
    ZEL_LOGI("no connection watch: no timer");
    return;
  }
  zel_timer_set_listener(client->watch_timer, watch_tick, client);
  zel_timer_start(client->watch_timer);
}

void release_components(zelcast_client *client) {
  if (client->api_mutex) zel_mutex_release(client->api_mutex);
  if (client->watch_timer) zel_timer_release(client->watch_timer);
  client->watch_timer = nullptr;
  if (client->pause_timer) zel_timer_release(client->pause_timer);
  client->pause_timer = nullptr;
  solo_engine_release(client->solo);
  client->solo = nullptr;
  set_stream_source(client, nullptr);
  if (client->speaker) zel_speaker_release(client->speaker);
  if (client->rtsp) rtsp_client_release(client->rtsp);
  if (client->rtsp_mutex) zel_mutex_release(client->rtsp_mutex);
  if (client->error_mutex) zel_mutex_release(client->error_mutex);
  if (client->audio_sender) rtp_server_release(client->audio_sender);
  if (client->time_server) rtp_time_server_release(client->time_server);
  if (client->dacp) dacp_server_release(client->dacp);
  event_queue_release(client->events);
  now_playing_release(client);
  speaker_name_release(client);
  zel_free(client);
}

// Ends every thread of the client while holding the call lock, so a library
// thread inside a call finishes first and one waiting for the lock gives up
// as its thread is stopped; then frees everything.
void teardown(zelcast_client *client) {
  // A play still waiting on another thread ends first; then the event
  // thread, once a listener call in flight has returned (its waits for the
  // call lock give up now).
  begin_abort(client);
  event_queue_stop(client->events);
  {
    ApiLock api(client);
    stop_watch(client);
    speaker_watch_end(client);
    if (client->pause_timer) zel_timer_stop(client->pause_timer);
    // The engine's threads end first: they send through the endpoints, and
    // a listener of theirs waiting for this lock gives up.
    solo_engine_release(client->solo);
    client->solo = nullptr;
    remote_announce_end(client);
    dacp_server_stop(client->dacp);
    rtp_server_stop(client->audio_sender);
    rtp_time_server_stop(client->time_server);
  }
  zelcast_release_listener released = client->release_listener;
  void *released_data = client->release_listener_data;
  release_components(client);
  if (released) released(released_data);
}

} // namespace

void set_last_error(zelcast_client *client, const char *fmt, ...) noexcept {
  if (!client) return;
  char text[kLastErrorWidth];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  MutexLock lock(client->error_mutex);
  std::memcpy(client->last_error, text, sizeof text);
}

void clear_last_error(zelcast_client *client) noexcept {
  if (!client) return;
  MutexLock lock(client->error_mutex);
  client->last_error[0] = '\0';
}

void source_open_failed(zelcast_client *client, const char *path, uint32_t result) noexcept {
  const char *ffmpeg = ffmpeg_last_problem();
  const bool url = std::strstr(path, "://") != nullptr;
  // "fd:N" names a descriptor: the descriptor is looked at, not a file.
  const bool fd = std::strncmp(path, "fd:", 3) == 0 && path[3] >= '0' && path[3] <= '9';
  struct stat st {};
  if (!url && (fd ? fstat(std::atoi(path + 3), &st) : stat(path, &st)) != 0) {
    set_last_error(client, "cannot open the source \"%s\": %s", path, std::strerror(errno));
  } else if (!url && S_ISDIR(st.st_mode)) {
    set_last_error(client, "cannot open the source \"%s\": it is a directory", path);
  } else if (*ffmpeg) {
    set_last_error(client, "cannot %s the source \"%s\": %s",
                   result == ZELCAST_ERR_BAD_SOURCE ? "decode" : "open", path, ffmpeg);
  } else if (result == ZELCAST_ERR_BAD_SOURCE) {
    set_last_error(client, "the source \"%s\" has no audio the decoder can play", path);
  } else {
    set_last_error(client, "cannot open the source \"%s\": no format recognised it", path);
  }
}

bool is_connected(const zelcast_client *client) {
  return client->rtsp && rtsp_client_get_status(client->rtsp) == 2;
}

bool is_recording(const zelcast_client *client) {
  return client->rtsp && rtsp_client_get_state(client->rtsp) == RTSP_STATE_RECORDING;
}

void set_paused(zelcast_client *client, uint8_t value) {
  store_flag(client->paused, value);
}

void end_timer(zel_timer *&timer) {
  if (!timer) return;
  zel_timer_stop(timer);
  zel_timer_release(timer);
  timer = nullptr;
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
  zel::rtp_time_server_set_speaker(client->time_server, client->speaker); // answer only the speaker
  client->audio_sender = client->time_server ? rtp_server_new(client->speaker) : nullptr;
  client->dacp = client->audio_sender ? dacp_server_new() : nullptr;
  client->api_mutex = client->dacp ? zel_mutex_new() : nullptr;
  client->rtsp_mutex = client->api_mutex ? zel_mutex_new() : nullptr;
  client->error_mutex = client->rtsp_mutex ? zel_mutex_new() : nullptr;
  client->events = client->error_mutex ? event_queue_new() : nullptr;
  client->solo = client->events ? solo_engine_new(client) : nullptr;
  if (!client->solo || !draw_dacp_id(client->dacp_id)) {
    release_components(client);
    return nullptr;
  }
  dacp_server_set_listener(client->dacp, on_dacp_command, client);
  dacp_server_set_state_reader(client->dacp, read_remote_state, client);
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
  // No listener call starts from here on; one in progress finishes.
  const uint32_t gate = std::atomic_ref<uint32_t>(client->listener_gate)
                            .fetch_or(kListenerGateReleased, std::memory_order_acq_rel);
  const bool listener_running = (gate & ~kListenerGateReleased) != 0;
  const bool call_in_flight =
      std::atomic_ref<const void *>(client->api_owner).load(std::memory_order_acquire);
  // Inside an event (on the client's event thread, or the remote-control
  // server's) this thread is one the teardown has to wait for.
  const bool on_handler = on_event_thread(client) || dacp_on_handler_thread(client->dacp);
  if (listener_running || call_in_flight || on_handler) {
    // The teardown would wait for a listener (perhaps this thread's own) or
    // for a call in flight: a call's wait ends now, and another thread
    // finishes the teardown once both have returned, so this one returns
    // at once.
    begin_abort(client);
    pthread_attr_t attr;
    pthread_t thread;
    bool started = pthread_attr_init(&attr) == 0 &&
                   pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                   pthread_create(&thread, &attr, teardown_thread, client) == 0;
    pthread_attr_destroy(&attr);
    if (started) return;
    // Inside a remote-control event the teardown would wait for itself.
    if (on_handler) {
      ZEL_LOGI("client not released: no thread for its teardown");
      return;
    }
  }
  teardown(client);
}

void zelcast_client_set_release_listener(zelcast_client *client, zelcast_release_listener listener,
                                         void *user_data) noexcept {
  if (!client) return;
  client->release_listener = listener;
  client->release_listener_data = user_data;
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
  clear_last_error(client);
  client->speaker_device_id = 0; // known only from a speaker's service record
  store_flag(client->remote_shuffle, 0);
  store_flag(client->remote_repeat, 0);
  char address[16];
  char named[kHostWidth];
  copy_text(named, sizeof named, host);
  if (uint32_t r = resolve_ipv4(host, timeout_ms, address); r != ZELCAST_OK) {
    if (r == ZELCAST_ERR_HOST_NOT_FOUND)
      set_last_error(client, "the host name \"%s\" did not resolve to an IPv4 address", named);
    else if (r == ZELCAST_ERR_ADDRESS_FAMILY)
      set_last_error(client, "\"%s\" is an IPv6 address: only IPv4 is supported", named);
    else if (r == ZELCAST_ERR_ABORTED)
      set_last_error(client, "the connect to %s:%u was ended by a disconnect or release", named, port);
    return r;
  }
  // A name is kept: every reconnect resolves it again.
  speaker_name_from_host(client, host);
  return connect_address(client, address, port, timeout_ms);
}

} // extern "C"

namespace zel {

uint32_t connect_address(zelcast_client *client, const char *host, uint16_t port, uint32_t timeout_ms) {
  // A disconnect from another thread is on its way: do not start one.
  if (load_flag(client->aborting)) return ZELCAST_ERR_ABORTED;
  stop_watch(client);
  speaker_watch_end(client);
  set_rtsp(client, nullptr);
  rtsp_client *rtsp = rtsp_client_new();
  if (!rtsp) return ZELCAST_ERR_NO_SESSION;
  rtsp_client_set_dacp_id(rtsp, client->dacp_id);
  set_rtsp(client, rtsp);
  // An abort that came while the session was being made found none to end.
  if (load_flag(client->aborting)) {
    set_last_error(client, "the connect to %s:%u was ended by a disconnect or release", host, port);
    return ZELCAST_ERR_ABORTED;
  }
  // Copied from a scratch buffer: a reconnect passes the client's own field.
  char copy[kHostWidth];
  copy_text(copy, sizeof copy, host);
  std::memcpy(client->host, copy, sizeof copy);
  client->port = port;
  in_addr ip{};
  inet_pton(AF_INET, copy, &ip);
  std::atomic_ref<uint64_t>(client->speaker_address)
      .store(uint64_t{1} << 48 | uint64_t{port} << 32 | ip.s_addr, std::memory_order_release);
  if (const char *name = speaker_label(client))
    ZEL_LOGI("connect to %s at %s:%u", name, copy, unsigned{port});
  else
    ZEL_LOGI("connect to %s:%u", copy, unsigned{port});
  uint32_t r = rtsp_client_connect(client->rtsp, copy, port, timeout_ms);
  // An abort that came before the connection existed did not end it.
  if (r == ZEL_HTTP_OK && load_flag(client->aborting)) {
    rtsp_client_disconnect(client->rtsp);
    r = ZEL_HTTP_ERR_CONNECT;
  }
  if (r == ZEL_HTTP_OK) {
    store_flag(client->connected, 1);
    start_watch(client);
    zel_speaker_set_ip(client->speaker, copy);
    dacp_server_set_active_remote(client->dacp, rtsp_client_get_active_remote(client->rtsp));
    // Remote control answers only the speaker, on the address that faces it.
    dacp_server_start_for_speaker(client->dacp, rtsp_client_get_peer_ip(client->rtsp),
                                  rtsp_client_get_self_ip(client->rtsp));
    remote_announce_begin(client);
    speaker_watch_begin(client);
  }
  uint32_t result = connect_result(r, load_flag(client->aborting));
  if (result != ZELCAST_OK) report_connect_failure(client, result, copy, port, timeout_ms);
  return result;
}

} // namespace zel

extern "C" {

namespace zel {
namespace {

uint32_t disconnect_locked(zelcast_client *client) {
  if (!client->rtsp) return ZELCAST_ERR_NOT_CONNECTED;
  // The remote-control server cannot be stopped from one of its own
  // connection threads: that thread would wait for itself.
  if (dacp_on_handler_thread(client->dacp)) return ZELCAST_ERR_FAILED;
  group_member_gone(client, "disconnected");
  remote_announce_end(client);
  speaker_watch_end(client);
  stop_watch(client);
  dacp_server_stop(client->dacp);
  // Streaming stops whether or not the connection is still open, so a lost
  // connection leaves no thread sending or endpoint running behind the
  // caller's back. The engine goes first: it sends through the endpoints.
  stop_streaming(client);
  rtp_server_stop(client->audio_sender);
  rtp_time_server_stop(client->time_server);
  uint32_t result = rtsp_client_get_status(client->rtsp) == 0 ? ZELCAST_ERR_NOT_CONNECTED : ZELCAST_OK;
  // A lost session goes too, so the next play reconnects.
  rtsp_client_disconnect(client->rtsp);
  set_rtsp(client, nullptr);
  store_flag(client->connected, 0);
  return result;
}

} // namespace
} // namespace zel

uint32_t zelcast_client_disconnect(zelcast_client *client) noexcept {
  if (!client) return ZELCAST_ERR_NOT_CONNECTED;
  {
    ApiLock api(client, ApiLock::TryOnly{});
    if (api.ok()) return disconnect_locked(client);
  }
  // A library thread (the pause time-out, a listener) waits as before: it
  // may give up, and must not leave an abort behind that nobody clears.
  if (on_library_thread()) {
    ApiLock api(client);
    if (!api.ok()) return ZELCAST_ERR_FAILED;
    return disconnect_locked(client);
  }
  // Another call is in flight (perhaps a play waiting for the speaker or
  // for its source): end its wait, then take the lock.
  // That call returns ZELCAST_ERR_ABORTED; this one has done what it was
  // asked (ended the call and whatever connection it had made), so it
  // succeeds.
  begin_abort(client);
  ApiLock waited(client);
  if (!waited.ok()) return ZELCAST_ERR_FAILED;
  disconnect_locked(client);
  store_flag(client->aborting, 0);
  return ZELCAST_OK;
}

int zelcast_client_isconnected(zelcast_client *client) noexcept {
  if (!client) return 0;
  // Never waits behind a call in flight (a handshake may take seconds).
  ApiLock api(client, ApiLock::TryOnly{});
  if (!api.ok()) return load_flag(client->connected);
  return is_connected(client) ? 1 : 0;
}

uint16_t zelcast_client_get_dacp_port(zelcast_client *client) noexcept {
  return client ? dacp_server_get_port(client->dacp) : 0;
}

const char *zelcast_client_get_dacp_id(zelcast_client *client) noexcept {
  return client ? client->dacp_id : nullptr;
}

size_t zelcast_client_get_last_error(zelcast_client *client, char *buf, size_t size) noexcept {
  if (!client) {
    if (buf && size) buf[0] = '\0';
    return 0;
  }
  MutexLock lock(client->error_mutex);
  const size_t n = std::strlen(client->last_error);
  if (buf && size) {
    size_t copied = n < size ? n : size - 1;
    // Cut at a character boundary of UTF-8 (a path may be any text).
    while (copied > 0 && copied < n &&
           (static_cast<unsigned char>(client->last_error[copied]) & 0xC0) == 0x80)
      --copied;
    std::memcpy(buf, client->last_error, copied);
    buf[copied] = '\0';
  }
  return n;
}

} // extern "C"
