// The multicast DNS socket and the choice of interfaces (see mdns_socket.h).
#include "discovery/mdns_socket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "discovery/mdns_packet.h"
#include "runtime/log.h"

namespace zel::mdns {
namespace {

// Finds usable IPv4 interfaces, then opens one nonblocking UDP socket that serves all of them. The
// interface list goes from discovery_interfaces to open, which keeps the entries it could join;
// sending to all and looking up an arrival index both work from that kept list. The interface
// setting is shared by the whole process under a mutex, and changing it does not touch a socket
// that is already open.
constexpr const char *kGroup = "224.0.0.251";

std::mutex g_setting_mutex;
std::string g_interface_name;

// Returns either loopback or non-loopback interfaces, never both. There is one entry per IPv4
// address, so an interface with two addresses appears twice with the same name and index. A failed
// system query gives an empty list.
std::vector<Interface> ipv4_interfaces(bool loopback) {
  std::vector<Interface> out;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs *i = list; i; i = i->ifa_next) {
    // Entries may come without an address, so the null test must precede the family test.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    unsigned flags = i->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || ((flags & IFF_LOOPBACK) != 0) != loopback) continue;
    Interface f;
    f.name = i->ifa_name;
    f.index = if_nametoindex(i->ifa_name);
    f.ipv4 = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
    out.push_back(std::move(f));
  }
  freeifaddrs(list);
  return out;
}

} // namespace

void set_interface_name(const std::string &name) {
  std::lock_guard<std::mutex> lock(g_setting_mutex);
  g_interface_name = name;
}

std::string interface_name() {
  std::lock_guard<std::mutex> lock(g_setting_mutex);
  return g_interface_name;
}

// The setting is copied first, so the lock is not held while interfaces are listed. A chosen name
// may be loopback even when others exist; a name that matches nothing gives an empty list, with no
// fallback.
std::vector<Interface> discovery_interfaces() {
  std::string chosen = interface_name();
  std::vector<Interface> all = ipv4_interfaces(false);
  std::vector<Interface> lo = ipv4_interfaces(true);
  if (!chosen.empty()) {
    all.insert(all.end(), lo.begin(), lo.end());
    std::erase_if(all, [&](const Interface &i) { return i.name != chosen; });
    return all;
  }
  return all.empty() ? lo : all;
}

// Leaves out untouched when nothing matches.
bool interface_with_address(uint32_t ipv4, Interface &out) {
  for (bool loopback : {false, true})
    for (const Interface &i : ipv4_interfaces(loopback))
      if (i.ipv4 == ipv4) {
        out = i;
        return true;
      }
  return false;
}

Socket::~Socket() {
  if (fd_ >= 0) close(fd_);
}

// Call once on a fresh Socket, since it overwrites fd_ and appends to joined_. After a failed bind
// or join the descriptor stays held until the destructor closes it.
bool Socket::open(const std::vector<Interface> &interfaces) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int on = 1;
  unsigned char ttl = 255, loop = 1;
  // The sharing options must be set before bind, or the port could be refused when another
  // responder already holds it.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#ifdef SO_REUSEPORT
  setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
#endif
  // Asks the kernel to attach the arrival interface to each datagram; receive reads it from there.
  setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  // Loopback of our own multicasts lets other programs on this machine hear them.
  setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
#ifdef IP_MULTICAST_ALL
  // Linux hands a socket bound to the wildcard address the datagrams of
  // groups that other sockets joined too, on any interface; only ours.
  int off = 0;
  setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
#endif
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ZEL_LOGI("mdns: cannot bind port %u: %s", kPort, std::strerror(errno));
    return false;
  }
  // Interfaces are named by their address (ip_mreq, in_addr) rather than by
  // index (ip_mreqn): the older forms work on every kernel and emulator.
  for (const Interface &i : interfaces) {
    ip_mreq m{};
    inet_pton(AF_INET, kGroup, &m.imr_multiaddr);
    m.imr_interface.s_addr = i.ipv4;
    // EADDRINUSE means the group is already joined there, as for a second address on one
    // interface, so the entry is kept and can still be used for sending.
    if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 || errno == EADDRINUSE)
      joined_.push_back(i);
    else
      ZEL_LOGI("mdns: cannot join the group on %s: %s", i.name.c_str(), std::strerror(errno));
  }
  return !joined_.empty();
}

// The outgoing interface is a property of the socket, so it is set before each send. Concurrent
// calls on one Socket could change it between the two steps.
bool Socket::send_multicast(std::span<const uint8_t> bytes, const Interface &iface) {
  in_addr a{iface.ipv4};
  if (setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  inet_pton(AF_INET, kGroup, &to.sin_addr);
  return send_to(bytes, to);
}

// Results are ignored so that one failing interface does not stop the others.
void Socket::send_all(std::span<const uint8_t> bytes) {
  for (const Interface &i : joined_)
    send_multicast(bytes, i);
}

// The socket does not block, so a full send buffer also returns false.
bool Socket::send_to(std::span<const uint8_t> bytes, const sockaddr_in &to) {
  return sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to),
                sizeof to) == static_cast<ssize_t>(bytes.size());
}

// The buffer is grown for the read and then cut to the length received. Any receive error returns
// false, while an empty datagram returns true with no bytes.
bool Socket::receive(Datagram &d) {
  d.bytes.resize(9000); // the largest datagram RFC 6762 allows
  iovec iov{d.bytes.data(), d.bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &d.from;
  msg.msg_namelen = sizeof d.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
  if (n < 0) return false;
  d.bytes.resize(static_cast<size_t>(n));
  // Stays 0 if the kernel attached no interface information, and clears the value left by an
  // earlier read into the same Datagram.
  d.ifindex = 0;
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Copied out because the control data need not be aligned for the struct.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      d.ifindex = static_cast<uint32_t>(info.ipi_ifindex);
    }
  }
  return true;
}

// With two addresses on one interface, the first joined entry wins. The pointer refers into
// joined_, so it must not outlive the Socket.
const Interface *Socket::joined(uint32_t ifindex) const {
  for (const Interface &i : joined_)
    if (i.index == ifindex) return &i;
  return nullptr;
}

} // namespace zel::mdns
