// Remote-control server: serves the speaker's DACP requests on the HTTP
// server's connection threads, checks their Active-Remote value and hands
// the recognised commands to the listener.
#include "client/dacp_server.h"

#include <atomic>
#include <memory>

#include "client/api_lock.h"
#include "http/http_conn.h"
#include "http/http_msg.h"
#include "http/http_parser.h"
#include "http/http_server.h"
#include "runtime/log.h"
#include "runtime/memory.h"

namespace zel {
namespace {

thread_local const dacp_server *t_handler_server = nullptr;

struct MsgDeleter {
  void operator()(zel_http_msg *m) const noexcept { zel_http_msg_release(m); }
};

void send_empty_ok(zel_http_conn *conn) {
  zel_http_msg *reply = zel_http_msg_new();
  if (!reply) return;
  zel_http_msg_set_type(reply, HTTP_RESPONSE);
  zel_http_msg_set_version(reply, 1, 1);
  zel_http_msg_set_response(reply, 200, "OK");
  zel_http_header_set_integer(zel_http_msg_get_header(reply), "Content-Length", 0);
  zel_http_conn_send_msg(conn, reply, DACP_IO_TIMEOUT_MS);
  zel_http_msg_release(reply);
}

uint32_t expected_remote(const dacp_server *server) {
  return std::atomic_ref<const uint32_t>(server->active_remote).load(std::memory_order_acquire);
}

bool connection_closed(const void *conn) noexcept {
  return zel_http_conn_get_status(static_cast<const zel_http_conn *>(conn)) != ZEL_HTTP_CONN_OPEN;
}

void dispatch(dacp_server *server, zel_http_conn *conn, const DacpEvent &event) {
  t_handler_server = server;
  {
    // A stop of the server closes this connection first: a listener call
    // waiting for the client then gives up instead of holding up the stop.
    LibraryThreadScope scope(connection_closed, conn);
    server->listener(server, event.code, event.has_text ? event.text : nullptr,
                     zel_http_conn_get_client_ip(conn), server->listener_data);
  }
  t_handler_server = nullptr;
}

// Answers the request at once and hands the events of its command, if it
// carries one with the session's Active-Remote value, to the listener.
void serve_request(dacp_server *server, zel_http_conn *conn, zel_http_msg *msg) {
  send_empty_ok(conn);
  const char *remote = zel_http_header_get_value_by(zel_http_msg_get_header(msg), "Active-Remote");
  DacpRequest request =
      dacp_request_parse(zel_http_msg_get_request_uri(msg), remote, expected_remote(server));
  if (request.kind != DacpKind::command) return;
  if (!server->listener) {
    ZEL_LOGI("listener is null");
    return;
  }
  for (uint32_t i = 0; i < request.count; ++i)
    dispatch(server, conn, request.events[i]);
}

// Serves requests on one connection until a receive fails or a request does
// not come whole within DACP_IO_TIMEOUT_MS.
void handle_connection(zel_http_conn *conn, void *data) {
  auto *server = static_cast<dacp_server *>(data);
  for (;;) {
    zel_http_msg *msg = zel_http_msg_new();
    if (!msg) {
      ZEL_LOGI("out of memory");
      return;
    }
    std::unique_ptr<zel_http_msg, MsgDeleter> owned(msg);
    // The trace of each request is at debug level: a speaker that polls its
    // remote-control requests (several a second while playing) would fill
    // the application's log and wake its writer for every one.
    ZEL_LOGD("zel_http_conn_recv_msg");
    if (zel_http_conn_recv_msg(conn, msg, DACP_IO_TIMEOUT_MS) != 0) {
      ZEL_LOGD("zel_http_conn_recv_msg failed");
      return;
    }
    // The receive framed the whole request, its body included.
    if (log_enabled(LogLevel::debug)) {
      ZEL_LOGD("zel_http_msg_get_content_length: %d", static_cast<int>(zel_http_msg_get_content_length(msg)));
      ZEL_LOGD("recv: %s", reinterpret_cast<const char *>(zel_http_msg_to_bytes(msg)));
    }
    if (zel_http_msg_get_type(msg) != HTTP_REQUEST) {
      ZEL_LOGI("http message not HTTP_REQUEST");
      continue;
    }
    serve_request(server, conn, msg);
  }
}

} // namespace

bool dacp_on_handler_thread(const dacp_server *server) noexcept {
  return server && t_handler_server == server;
}

} // namespace zel

extern "C" {

dacp_server *dacp_server_new(void) noexcept {
  auto *server = static_cast<dacp_server *>(zel::zel_calloc(sizeof(dacp_server)));
  if (!server) return nullptr;
  server->http = zel_http_server_new();
  if (!server->http) {
    zel_free(server);
    return nullptr;
  }
  return server;
}

void dacp_server_release(dacp_server *server) noexcept {
  if (!server) return;
  zel_http_server_stop(server->http);
  zel_http_server_release(server->http);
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
  zel::HttpServerOptions options;
  options.listen_ip = local_ip;
  options.peer_ip = speaker_ip;
  options.max_connections = DACP_MAX_CONNECTIONS;
  options.limits = {DACP_MAX_HEADER_BYTES, DACP_MAX_BODY_BYTES};
  if (uint32_t r = zel::http_server_configure(server->http, options)) return r;
  return zel_http_server_start(server->http, 0, zel::handle_connection, server);
}

uint32_t dacp_server_stop(dacp_server *server) noexcept {
  return zel_http_server_stop(server->http);
}

uint16_t dacp_server_get_port(dacp_server *server) noexcept {
  return zel_http_server_get_listen_port(server->http);
}

} // extern "C"
