// The multicast DNS socket: UDP port 5353 shared with any other responder on
// the machine (SO_REUSEADDR/SO_REUSEPORT), joined to 224.0.0.251 on each
// chosen interface, sending on one interface at a time and telling on which
// interface each datagram arrived.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zel::mdns {

struct Interface {
  std::string name;
  uint32_t index = 0;
  uint32_t ipv4 = 0; // network byte order
};

// The interfaces discovery uses: the one named by the process-wide setting
// (zelcast_discovery_set_interface) when set, else every interface that is
// up, multicast-capable and has an IPv4 address, loopback only when there is
// no other.
std::vector<Interface> discovery_interfaces();
// The interface that holds the local IPv4 address `ipv4`, if multicast-capable.
bool interface_with_address(uint32_t ipv4, Interface &out);
// The process-wide interface setting ("" = all).
void set_interface_name(const std::string &name);
std::string interface_name();

struct Datagram {
  std::vector<uint8_t> bytes;
  sockaddr_in from{};
  uint32_t ifindex = 0;
};

class Socket {
public:
  Socket() = default;
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;
  ~Socket();

  // Binds port 5353 and joins the group on each interface. False when no
  // socket could be had or no interface joined.
  bool open(const std::vector<Interface> &interfaces);
  int fd() const { return fd_; }
  const std::vector<Interface> &interfaces() const { return joined_; }
  // Sends to 224.0.0.251:5353 out of `iface`.
  bool send_multicast(std::span<const uint8_t> bytes, const Interface &iface);
  // Sends on every joined interface.
  void send_all(std::span<const uint8_t> bytes);
  bool send_to(std::span<const uint8_t> bytes, const sockaddr_in &to);
  // Reads one waiting datagram without blocking; false when none.
  bool receive(Datagram &d);
  // The joined interface of that index, or null.
  const Interface *joined(uint32_t ifindex) const;

private:
  int fd_ = -1;
  std::vector<Interface> joined_;
};

} // namespace zel::mdns
