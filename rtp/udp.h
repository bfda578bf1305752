// UDP endpoint: one IPv4 datagram socket bound on all interfaces, a receive
// thread "udp" that hands every datagram to one read listener, and a wake-up
// channel through which the owner stops that thread. The audio sender and the
// timing responder each own one endpoint.
#pragma once

#include <cstdint>

#include "zelcast/export.h"

struct zel_ipc;
struct zel_selector;
struct zel_thread;

// Called on the receive thread for every datagram: the endpoint, the listener
// data given to zel_udp_set_read_listener, the datagram's bytes and length (1
// to 4,096; longer datagrams are cut), the sender's IPv4 address as
// dotted-decimal text and its port in host order. The bytes and the text are
// the thread's own storage, overwritten by the next datagram: copy what you
// keep. The result is ignored. A listener must not block the thread for long.
typedef int (*zel_udp_read_listener)(struct zel_udp *udp, void *data, const uint8_t *bytes, int length,
                                     const char *ip, int port);

struct zel_udp {
  uint32_t ref_count;
  int32_t socket; // -1 while stopped
  uint16_t port;  // asked for at creation; the system's choice after a start with 0
  zel_ipc *ipc;
  zel_udp_read_listener read_listener;
  void *listener_data;
  zel_thread *thread; // present from a successful start to the next stop
  zel_selector *selector;
  uint64_t last_read; // wall clock in microseconds, taken just before the last read
};

// Results of zel_udp_start and zel_udp_stop.
inline constexpr uint32_t ZEL_UDP_OK = 0;
inline constexpr uint32_t ZEL_UDP_ERR_START = 6;       // already running, or no socket, bind or thread
inline constexpr uint32_t ZEL_UDP_ERR_NOT_RUNNING = 6; // stop: no receive thread

ZEL_EXTERN_C_BEGIN

// New stopped endpoint (no socket yet) for `port` (0: the system chooses at
// the first start), with count 1; null when memory, the selector or the
// wake-up channel cannot be had.
ZEL_EXPORT zel_udp *zel_udp_new(uint16_t port) ZEL_NOEXCEPT;
// Adds a reference and returns the endpoint.
ZEL_EXPORT zel_udp *zel_udp_clone(zel_udp *udp) ZEL_NOEXCEPT;
// Drops a reference; the last one stops a running endpoint (the listener is
// never called afterwards) and frees it. Null does nothing.
ZEL_EXPORT void zel_udp_release(zel_udp *udp) ZEL_NOEXCEPT;
// Stores the listener and its data; call before the first start.
ZEL_EXPORT void zel_udp_set_read_listener(zel_udp *udp, zel_udp_read_listener listener,
                                          void *data) ZEL_NOEXCEPT;
// Opens and binds the socket (SO_REUSEADDR, 0.0.0.0:port) and starts the
// receive thread. ZEL_UDP_OK on success; ZEL_UDP_ERR_START when already
// running or when the socket, an option, the bind or the thread fails (the endpoint stays stopped and can
// be started again). A restart binds the port that the first start got.
ZEL_EXPORT uint32_t zel_udp_start(zel_udp *udp) ZEL_NOEXCEPT;
// Stops and joins the receive thread, then shuts down and closes the socket.
// ZEL_UDP_OK, or ZEL_UDP_ERR_NOT_RUNNING when the endpoint has no receive
// thread.
ZEL_EXPORT uint32_t zel_udp_stop(zel_udp *udp) ZEL_NOEXCEPT;
// 1 from a successful start to the next stop (also when the receive loop has
// ended by itself on an error), else 0.
ZEL_EXPORT int zel_udp_is_running(const zel_udp *udp) ZEL_NOEXCEPT;
ZEL_EXPORT uint16_t zel_udp_get_port(const zel_udp *udp) ZEL_NOEXCEPT;
// Microseconds since 1970 taken just before the last datagram was read; 0
// before the first.
ZEL_EXPORT uint64_t zel_udp_get_last_read(const zel_udp *udp) ZEL_NOEXCEPT;
// Sends `length` bytes as one datagram to ip (dotted-decimal text):port (host
// order) from the endpoint's socket. Returns the bytes sent, or -1 (also when
// the endpoint is stopped or the address does not parse). Any thread.
ZEL_EXPORT int zel_udp_send_to(zel_udp *udp, const char *ip, uint16_t port, const uint8_t *bytes,
                               uint32_t length) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END

struct iovec;

namespace zel {

// A datagram socket connected to one ip:port, for the pump's sends: the
// kernel keeps the route instead of looking it up for every datagram, and a
// refusal (an ICMP port unreachable) comes back as ECONNREFUSED on a later
// send. Its local port is the system's choice: sharing the endpoint's port
// would let it take the datagrams that a speaker sends from its audio port
// to the endpoint (a resend request from a speaker with one port for both).
struct UdpLink {
  int fd = -1;
  uint32_t addr = 0; // network order, while fd is open
  uint16_t port = 0; // host order
  char ip[16] = {};
};

// Results of udp_link_send.
inline constexpr int ZEL_UDP_LINK_OK = 0;
inline constexpr int ZEL_UDP_LINK_REFUSED = 1; // the peer's port refused an earlier datagram
inline constexpr int ZEL_UDP_LINK_FAILED = 2;  // no address, no socket, or another error

// Sends `count` datagrams, one per iovec, to ip:port with one sendmmsg,
// (re)connecting the link first when it is closed or aimed elsewhere.
// `sent` gets the datagrams that left. A datagram refused midway is not
// retried: the rest wait for the speaker's resend requests like lost ones.
int udp_link_send(UdpLink &link, const char *ip, uint16_t port, const iovec *datagrams, uint32_t count,
                  uint32_t *sent) noexcept;
void udp_link_close(UdpLink &link) noexcept;

} // namespace zel
