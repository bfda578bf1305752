// The client's side of discovery: connecting to a speaker found by a browse
// or scan, following a speaker connected by its name to the address it has
// at every reconnect, and announcing the client's remote-control service
// over multicast DNS while it is connected.
#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "client/api_lock.h"
#include "client/client.h"
#include "client/dacp_server.h"
#include "client/events.h"
#include "discovery/discovery.h"
#include "http/http_msg.h"
#include "rtsp/rtsp_client.h"
#include "runtime/log.h"
#include "runtime/thread.h"

namespace zel {

// How long a reconnect looks for a named speaker before it tries the last
// address, and how long a speaker that announced another address has to
// answer at the one connected to before it counts as moved.
inline constexpr uint32_t kFindAgainMs = 2000;
inline constexpr uint32_t kMovedProbeMs = 2000;

struct SpeakerName {
  std::string instance; // its instance label when found by a browse, else ""
  std::string host;     // its host name
  std::string label;    // for messages: its name as listed, or the host name
  // While connected: the browse that watches for it, where it is connected,
  // and whether the browse saw it announce another address (or withdraw).
  zelcast_browser *watch = nullptr;
  char address[16] = "";
  uint16_t port = 0;
  // When the browse saw it (monotonic microseconds), 0 when it did not.
  std::atomic<uint64_t> moved_us{0};
};

namespace {

void set_name(zelcast_client *client, std::string instance, std::string host, std::string label) {
  speaker_name_release(client);
  client->name = new (std::nothrow) SpeakerName;
  if (!client->name) return;
  client->name->instance = std::move(instance);
  client->name->host = std::move(host);
  client->name->label = std::move(label);
}

// The browse's listener, on its thread: only the flag is touched.
void on_watch_event(zelcast_browser *, uint32_t event, const zelcast_speaker_info *s, void *data) {
  auto *name = static_cast<SpeakerName *>(data);
  bool ours = name->instance.empty() ? mdns::same_name(s->host, name->host)
                                     : mdns::same_name(s->instance, name->instance);
  if (!ours) return;
  // A speaker found by its host name keeps the port it was given.
  bool elsewhere =
      std::strcmp(s->address, name->address) != 0 || (!name->instance.empty() && s->port != name->port);
  // The first notice counts: the speaker was gone from its address by then.
  uint64_t none = 0;
  if (event == ZELCAST_SPEAKER_GONE || elsewhere) name->moved_us.compare_exchange_strong(none, monotonic_us());
}

// Only multicast DNS names are watched: a speaker found by a browse, or a
// host name in ".local".
bool watched_over_mdns(const SpeakerName &name) {
  const std::string &h = name.host;
  return !name.instance.empty() ||
         (h.size() > 6 && mdns::same_name(std::string_view(h).substr(h.size() - 6), ".local"));
}

// Looks for the named speaker again: true with its address and port now.
bool find_again(const SpeakerName &name, char (&address)[16], uint16_t &port) {
  if (name.instance.empty()) return resolve_ipv4(name.host.c_str(), kFindAgainMs, address) == ZELCAST_OK;
  mdns::Service found;
  if (!find_speaker_instance(name.instance, kFindAgainMs, found)) return false;
  in_addr a{found.ipv4};
  if (!inet_ntop(AF_INET, &a, address, sizeof address)) return false;
  port = found.port;
  return true;
}

void raise_moved(zelcast_client *client, const char *address, uint16_t port, const std::string &label) {
  char where[32];
  std::snprintf(where, sizeof where, "%s:%u", address, unsigned{port});
  ZEL_LOGI("the speaker %s is at %s now", label.c_str(), where);
  raise_event(client, ZELCAST_EVENT_SPEAKER_MOVED, where, label.c_str());
}

} // namespace

void speaker_name_release(zelcast_client *client) {
  speaker_watch_end(client);
  delete client->name;
  client->name = nullptr;
}

void speaker_name_from_host(zelcast_client *client, const char *host) {
  std::string name = host;
  while (!name.empty() && name.back() == '.')
    name.pop_back();
  in_addr a{};
  if (inet_pton(AF_INET, name.c_str(), &a) == 1) {
    speaker_name_release(client);
    return;
  }
  try {
    set_name(client, "", name, name);
  } catch (...) {
    speaker_name_release(client);
  }
}

const char *speaker_label(const zelcast_client *client) {
  return client->name ? client->name->label.c_str() : nullptr;
}

uint32_t reconnect_speaker(zelcast_client *client, uint32_t timeout_ms) {
  char last[kHostWidth];
  std::memcpy(last, client->host, sizeof last);
  const uint16_t last_port = client->port;
  if (!client->name) return zelcast_client_connect(client, last, last_port, timeout_ms);
  char address[16] = "";
  uint16_t port = last_port;
  if (!find_again(*client->name, address, port)) {
    ZEL_LOGI("the speaker %s was not found: trying its last address", client->name->label.c_str());
    std::memcpy(address, last, sizeof address - 1);
    address[sizeof address - 1] = '\0';
    port = last_port;
  }
  uint32_t r = connect_address(client, address, port, timeout_ms);
  if (r == ZELCAST_OK && client->name && (std::strcmp(address, last) != 0 || port != last_port)) {
    std::string label = client->name->label;
    raise_moved(client, address, port, label);
  }
  return r;
}

void speaker_watch_begin(zelcast_client *client) {
  SpeakerName *name = client->name;
  if (!name || !watched_over_mdns(*name)) return;
  speaker_watch_end(client);
  std::memcpy(name->address, client->host, sizeof name->address - 1);
  name->address[sizeof name->address - 1] = '\0';
  name->port = client->port;
  name->moved_us.store(0);
  if (zelcast_browse_start(on_watch_event, name, &name->watch) != ZELCAST_OK)
    ZEL_LOGI("the speaker %s is not watched for a new address: no multicast", name->label.c_str());
}

void speaker_watch_end(zelcast_client *client) {
  if (!client->name || !client->name->watch) return;
  zelcast_browse_stop(client->name->watch);
  client->name->watch = nullptr;
}

uint64_t speaker_moved_away(zelcast_client *client) {
  const uint64_t moved_us = client->name ? client->name->moved_us.exchange(0) : 0;
  if (moved_us == 0) return 0;
  ZEL_LOGI("the speaker %s announced another address: asking it at %s:%u", client->name->label.c_str(),
           client->host, unsigned{client->port});
  zel_http_msg *reply = nullptr;
  uint32_t sent = rtsp_client_send_options(client->rtsp);
  bool answered = await_reply_msg(client, sent, kMovedProbeMs, &reply) == 0;
  if (reply) zel_http_msg_release(reply);
  return answered ? 0 : moved_us;
}

// Connects a client to a discovered speaker and runs the multicast announcement of its remote
// control. The announcement takes its id and local address from the RTSP session and its port from
// the DACP server, so both must be up first. Beginning one ends the previous one, so
// client->announcer never holds two.
void remote_announce_begin(zelcast_client *client) {
  remote_announce_end(client);
  if (load_flag(client->no_announce) || !client->rtsp) return;
  in_addr local{};
  // Text that is not dotted IPv4 gives no announcement; s_addr is passed on in network byte order.
  if (inet_pton(AF_INET, rtsp_client_get_self_ip(client->rtsp), &local) != 1) return;
  client->announcer = remote_announce_start(rtsp_client_get_dacp_id(client->rtsp),
                                            dacp_server_get_port(client->dacp), local.s_addr);
  if (!client->announcer) ZEL_LOGI("remote control not announced: no multicast on the speaker's interface");
}

void remote_announce_end(zelcast_client *client) {
  remote_announce_stop(client->announcer);
  // Cleared so that a repeated end, or the next begin, does not stop the same announcer twice.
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
  // Stored inverted: a flag of 0 means the service is announced.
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
  clear_last_error(client);
  store_flag(client->remote_shuffle, 0);
  store_flag(client->remote_repeat, 0);
  char address[16];
  if (uint32_t r = resolve_ipv4(speaker->address, timeout_ms, address); r != ZELCAST_OK) return r;
  // Its instance name is kept (or its host name): every reconnect looks for
  // it again.
  try {
    if (speaker->instance[0])
      set_name(client, speaker->instance, speaker->host,
               speaker->name[0] ? speaker->name : speaker->instance);
    else
      speaker_name_from_host(client, speaker->host[0] ? speaker->host : address);
  } catch (...) {
    speaker_name_release(client);
  }
  const uint32_t r = connect_address(client, address, speaker->port, timeout_ms);
  if (r == ZELCAST_OK) client->speaker_device_id = device_id_number(speaker->device_id);
  return r;
}

uint32_t zelcast_client_get_speaker_address(zelcast_client *client, char *address, uint32_t size,
                                            uint16_t *port) noexcept {
  if (!client) return ZELCAST_ERR_FAILED;
  const uint64_t packed = std::atomic_ref<uint64_t>(client->speaker_address).load(std::memory_order_acquire);
  if ((packed >> 48) == 0) return ZELCAST_ERR_NOT_CONNECTED;
  if (address && size < 16) return ZELCAST_ERR_INVALID_ARGUMENT;
  if (address) {
    in_addr a{static_cast<uint32_t>(packed)};
    inet_ntop(AF_INET, &a, address, size);
  }
  if (port) *port = static_cast<uint16_t>(packed >> 32);
  return ZELCAST_OK;
}

} // extern "C"
