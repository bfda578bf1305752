// The answering side of multicast DNS for one service of our own, without
// sockets: given a query, it builds the answer (PTR, SRV, TXT and the host's
// A record, less what the querier says it knows), and it builds the
// unsolicited announcement and the goodbye (every record with TTL 0).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "discovery/mdns_packet.h"

namespace zel::mdns {

struct ServiceRecord {
  std::string instance; // label, unescaped, e.g. "iTunes_Ctrl_0123456789ABCDEF"
  std::string type;     // e.g. "_dacp._tcp.local"
  std::string host;     // e.g. "zelcast-0123456789abcdef.local"
  uint16_t port = 0;
  std::vector<std::string> txt;
};

// TTLs of RFC 6762 section 10: host-related records 120 s, the others 75 min.
inline constexpr uint32_t kHostTtl = 120;
inline constexpr uint32_t kOtherTtl = 4500;
// Legacy (unicast, not from port 5353) queriers get at most this TTL.
inline constexpr uint32_t kLegacyTtl = 10;

class Responder {
public:
  explicit Responder(ServiceRecord service);

  // The answer to `query` on an interface whose address is `ipv4` (network
  // byte order), or an empty vector when nothing is ours or everything asked
  // for is known to the querier. `legacy`: the query came from a port other
  // than 5353 and the answer goes back to it as a classic DNS reply.
  std::vector<uint8_t> answer(std::span<const uint8_t> query, uint32_t ipv4, bool legacy) const;
  // Every record, as an unsolicited response.
  std::vector<uint8_t> announcement(uint32_t ipv4) const;
  // Every record with TTL 0: the service is withdrawn.
  std::vector<uint8_t> goodbye(uint32_t ipv4) const;

  std::string instance_name() const; // full name, escaped

private:
  Record ptr() const;
  Record srv() const;
  Record txt() const;
  Record a(uint32_t ipv4) const;

  ServiceRecord s_;
};

} // namespace zel::mdns
