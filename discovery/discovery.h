// Speaker discovery and the remote-control announcement on top of the
// multicast DNS pieces: the threads and loops that drive the browse logic
// and the responder through the socket, the conversion of a found service to
// the public speaker record, and host name resolution for connect.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "discovery/mdns_browser.h"
#include "discovery/mdns_responder.h"
#include "zelcast/zelcast.h"

namespace zel {

inline constexpr const char *kSpeakerService = "_raop._tcp.local";
inline constexpr const char *kRemoteService = "_dacp._tcp.local";
// How long connect waits at most for a ".local" name over multicast DNS.
inline constexpr uint32_t kMdnsResolveMaxMs = 3000;

// The public record of a service, and the storage its TXT pointers point
// into (valid while the holder lives and is not moved).
struct SpeakerHolder {
  zelcast_speaker_info info{};
  std::vector<std::string> items;
  std::vector<const char *> pointers;
};
void fill_speaker_info(const mdns::Service &service, SpeakerHolder &holder);

// Resolves `host` to dotted IPv4 text in `out`: dotted text as is, names
// through multicast DNS (".local", first) and the system resolver.
// ZELCAST_OK, ZELCAST_ERR_HOST_NOT_FOUND or ZELCAST_ERR_ADDRESS_FAMILY (an
// IPv6 literal, or a name with IPv6 addresses only).
uint32_t resolve_ipv4(const char *host, uint32_t timeout_ms, char (&out)[16]) noexcept;

// Browses for the speaker whose instance label is `instance` (e.g.
// "0A1B2C3D4E5F@Kitchen", compared as DNS compares names) for at most
// `timeout_ms`, and returns as soon as it is resolved: true with `out`
// filled, false when it was not found in time or no multicast socket could
// be had.
bool find_speaker_instance(std::string_view instance, uint32_t timeout_ms, mdns::Service &out) noexcept;

// Answers queries for a client's remote-control service on the interface
// that holds `local_ipv4` (the client's side of its connection to the
// speaker), announcing it at once. Null when nothing can be announced there
// (no multicast on that interface, no socket, no memory).
struct RemoteAnnouncer;
RemoteAnnouncer *remote_announce_start(const char *dacp_id, uint16_t port, uint32_t local_ipv4) noexcept;
// Says goodbye, stops the thread and frees the announcer. Null is ignored.
void remote_announce_stop(RemoteAnnouncer *announcer) noexcept;

// The service record the announcer publishes for a DACP id and port.
mdns::ServiceRecord remote_service_record(const char *dacp_id, uint16_t port);

} // namespace zel
