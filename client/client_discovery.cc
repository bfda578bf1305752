// The client's side of discovery: connecting to a speaker found by a browse
// or scan, and announcing the client's remote-control service over
// multicast DNS while it is connected.
#include <arpa/inet.h>

#include "client/api_lock.h"
#include "client/client.h"
#include "client/dacp_server.h"
#include "discovery/discovery.h"
#include "rtsp/rtsp_client.h"
#include "runtime/log.h"

namespace zel {

void remote_announce_begin(zelcast_client *client) {
  remote_announce_end(client);
  if (load_flag(client->no_announce) || !client->rtsp) return;
  in_addr local{};
  if (inet_pton(AF_INET, rtsp_client_get_self_ip(client->rtsp), &local) != 1) return;
  client->announcer = remote_announce_start(rtsp_client_get_dacp_id(client->rtsp),
                                            dacp_server_get_port(client->dacp), local.s_addr);
  if (!client->announcer) ZEL_LOGI("remote control not announced: no multicast on the speaker's interface");
}

void remote_announce_end(zelcast_client *client) {
  remote_announce_stop(client->announcer);
  client->announcer = nullptr;
}

namespace {

uint64_t device_id_number(const char *hex) {
  // 12 hex digits (a hardware address) as a speaker announces it; up to 16.
  uint64_t v = 0;
  size_t n = 0;
  for (; hex[n]; ++n) {
    const char c = hex[n];
    const int d = c >= '0' && c <= '9' ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0 || n == 16) return 0;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

} // namespace

} // namespace zel

using namespace zel;

extern "C" {

uint32_t zelcast_client_set_announce_remote(zelcast_client *client, int on) noexcept {
  if (!client) return ZELCAST_ERR_FAILED;
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_FAILED;
  if (is_connected(client)) return ZELCAST_ERR_CONNECTED;
  store_flag(client->no_announce, on ? 0 : 1);
  return ZELCAST_OK;
}

uint32_t zelcast_client_connect_speaker(zelcast_client *client, const zelcast_speaker_info *speaker,
                                        uint32_t timeout_ms) noexcept {
  if (!client || !speaker) return ZELCAST_ERR_CONNECT;
  int encrypt = 0, alac = 0;
  if (zelcast_speaker_playable(speaker, &encrypt, &alac) != ZELCAST_OK) return ZELCAST_ERR_UNSUPPORTED;
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_CONNECT;
  if (is_connected(client)) return ZELCAST_ERR_CONNECTED;
  zelcast_client_set_encode(client, alac);
  zelcast_client_set_encrypt(client, encrypt);
  const uint32_t r = zelcast_client_connect(client, speaker->address, speaker->port, timeout_ms);
  if (r == ZELCAST_OK) client->speaker_device_id = device_id_number(speaker->device_id);
  return r;
}

} // extern "C"
