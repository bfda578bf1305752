// Remote-control server: serves the speaker's DACP requests on one thread
// (http/http_loop_server.h), checks their Active-Remote value, hands the
// events of each command to the listener and answers the speaker's
// questions from a snapshot of the player.
#include "client/dacp_server.h"

#include <atomic>
#include <mutex>
#include <new>

#include "client/dacp_reply.h"
#include "http/http_loop_server.h"
#include "http/http_msg.h"
#include "http/http_parser.h"
#include "runtime/log.h"
#include "runtime/memory.h"

namespace zel {

// The player as last read: the answer when the player cannot be read at
// once (a call in flight holds it), and the base of the revision count.
struct DacpAnswers {
  std::mutex mutex;
  DacpPlayerState last;
  dacp_state_reader reader = nullptr;
  void *reader_data = nullptr;
};

namespace {

constexpr const char *kDmapType = "application/x-dmap-tagged";

uint32_t expected_remote(const dacp_server *server) {
  return std::atomic_ref<const uint32_t>(server->active_remote).load(std::memory_order_acquire);
}

bool same_track(const DacpPlayerState &a, const DacpPlayerState &b) {
  return a.title == b.title && a.artist == b.artist && a.album == b.album && a.duration_ms == b.duration_ms;
}

// A fresh snapshot when the player can be read now, else the last one; the
// revision and track id move on with each change.
DacpPlayerState player_state(dacp_server *server) {
  DacpAnswers &a = *server->answers;
  std::lock_guard lock(a.mutex);
  DacpPlayerState now;
  if (!a.reader || !a.reader(server, now, a.reader_data)) return a.last;
  const bool track_changed =
      !same_track(now, a.last) || (now.play_state == kDacpStopped) != (a.last.play_state == kDacpStopped);
  now.track_id = a.last.track_id + (track_changed ? 1 : 0);
  const bool changed = track_changed || now.play_state != a.last.play_state || now.shuffle != a.last.shuffle ||
                       now.repeat != a.last.repeat;
  now.revision = a.last.revision + (changed ? 1 : 0);
  a.last = now;
  return now;
}

void answer(zel_http_msg *msg, const char *peer_ip, HttpLoopReply &reply, void *data) {
  auto *server = static_cast<dacp_server *>(data);
  // The trace of each request is at debug level: a speaker polls several a
  // second while playing, and would fill the application's log.
  if (log_enabled(LogLevel::debug))
    ZEL_LOGD("recv: %s", reinterpret_cast<const char *>(zel_http_msg_to_bytes(msg)));
  const char *remote = zel_http_header_get_value_by(zel_http_msg_get_header(msg), "Active-Remote");
  const DacpRequest request =
      dacp_request_parse(zel_http_msg_get_request_uri(msg), remote, expected_remote(server));
  switch (request.kind) {
  case DacpKind::none: return;
  case DacpKind::command:
    if (!server->listener) return;
    for (uint32_t i = 0; i < request.count; ++i) {
      const DacpEvent &e = request.events[i];
      server->listener(server, e.code, e.has_text ? e.text : nullptr, peer_ip, server->listener_data);
    }
    return;
  case DacpKind::get_property:
    reply.body = dacp_property_reply(player_state(server), request.properties);
    break;
  case DacpKind::play_status:
    // The speaker names the revision it has, and a player may hold the
    // answer until the next change; a speaker gives up on an answer after
    // half a second, so it comes at once.
    reply.body = dacp_status_reply(player_state(server));
    break;
  case DacpKind::get_speakers: reply.body = dacp_speakers_reply(player_state(server)); break;
  }
  reply.content_type = kDmapType;
}

} // namespace

bool dacp_on_handler_thread(const dacp_server *server) noexcept {
  return server && http_loop_on_thread(server->loop);
}

void dacp_server_set_state_reader(dacp_server *server, dacp_state_reader reader, void *data) noexcept {
  std::lock_guard lock(server->answers->mutex);
  server->answers->reader = reader;
  server->answers->reader_data = data;
}

} // namespace zel

extern "C" {

dacp_server *dacp_server_new(void) noexcept {
  auto *server = static_cast<dacp_server *>(zel::zel_calloc(sizeof(dacp_server)));
  if (!server) return nullptr;
  server->loop = zel::http_loop_new();
  server->answers = new (std::nothrow) zel::DacpAnswers;
  if (!server->loop || !server->answers) {
    dacp_server_release(server);
    return nullptr;
  }
  return server;
}

void dacp_server_release(dacp_server *server) noexcept {
  if (!server) return;
  zel::http_loop_release(server->loop);
  delete server->answers;
  zel_free(server);
}

void dacp_server_set_listener(dacp_server *server, dacp_listener listener, void *data) noexcept {
  server->listener = listener;
  server->listener_data = data;
}

void dacp_server_set_active_remote(dacp_server *server, uint32_t active_remote) noexcept {
  std::atomic_ref<uint32_t>(server->active_remote).store(active_remote, std::memory_order_release);
}

uint32_t dacp_server_start(dacp_server *server) noexcept {
  return dacp_server_start_for_speaker(server, nullptr, nullptr);
}

uint32_t dacp_server_start_for_speaker(dacp_server *server, const char *speaker_ip,
                                       const char *local_ip) noexcept {
  if (!server) return 6;
  zel::HttpLoopOptions options;
  options.listen_ip = local_ip;
  options.peer_ip = speaker_ip;
  options.max_connections = DACP_MAX_CONNECTIONS;
  options.request_timeout_ms = DACP_IO_TIMEOUT_MS;
  options.limits = {DACP_MAX_HEADER_BYTES, DACP_MAX_BODY_BYTES};
  options.thread_name = "dacp_server";
  return zel::http_loop_start(server->loop, 0, options, zel::answer, server);
}

uint32_t dacp_server_stop(dacp_server *server) noexcept {
  return zel::http_loop_stop(server->loop);
}

uint16_t dacp_server_get_port(dacp_server *server) noexcept {
  return zel::http_loop_port(server->loop);
}

} // extern "C"
