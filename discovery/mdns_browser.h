// The browse logic of multicast DNS service discovery, without sockets or
// clocks of its own: it is fed the datagrams that arrive and the time, and
// says which queries to send and which services appeared, changed or went.
// It keeps a cache of PTR, SRV, TXT and A records with their TTLs, asks for
// records that are missing, repeats its browse query at growing intervals,
// refreshes records at 80-95 % of their TTL and lists the answers it already
// knows in its queries (known-answer suppression).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "discovery/mdns_packet.h"

namespace zel::mdns {

// A resolved service instance.
struct Service {
  std::string instance; // the full instance name, e.g. "ID@Name._raop._tcp.local"
  std::string host;     // the SRV target
  uint32_t ipv4 = 0;    // network byte order
  uint16_t port = 0;
  std::vector<std::string> txt;
  uint32_t ifindex = 0; // interface the host's address arrived on

  bool operator==(const Service &) const = default;
};

enum class Change { appeared, changed, gone };
struct BrowseEvent {
  Change what;
  Service service;
};

// Cache limits: a flood of names fills the cache only this far.
inline constexpr size_t kMaxInstances = 512;
inline constexpr size_t kMaxHosts = 512;
inline constexpr uint64_t kFirstQueryIntervalMs = 1000;
inline constexpr uint64_t kMaxQueryIntervalMs = 3600 * 1000;
inline constexpr uint64_t kMaxResolveIntervalMs = 8000;
inline constexpr size_t kMaxQuestionsPerPacket = 24;

class Browser {
public:
  // `service` is the type to browse, e.g. "_raop._tcp.local".
  explicit Browser(std::string service);

  // A datagram that arrived (from port 5353) on interface `ifindex`.
  void receive(std::span<const uint8_t> datagram, uint64_t now_ms, uint32_t ifindex = 0);
  // The queries due now (each a datagram for 224.0.0.251:5353); expires
  // what has run out. Call it again at next_due().
  std::vector<std::vector<uint8_t>> poll(uint64_t now_ms);
  uint64_t next_due() const;
  // Appearances, changes and departures since the last call, in order.
  std::vector<BrowseEvent> take_events();
  // The services resolved now.
  std::vector<Service> services() const;

private:
  struct Timed {
    uint64_t received = 0;
    uint32_t ttl = 0;
    int refreshes = 0; // refresh queries sent for this copy (at most 4)
    bool valid = false;
    uint64_t expires() const { return received + uint64_t{ttl} * 1000; }
    uint64_t refresh_at() const { return received + uint64_t{ttl} * (800 + 50 * uint64_t(refreshes)); }
    void set(uint32_t t, uint64_t now) { *this = Timed{now, t, 0, t > 0}; }
  };
  struct Instance {
    std::string name;
    Timed ptr, srv, txt;
    std::string target;
    uint16_t port = 0;
    std::vector<std::string> items;
    bool reported = false;
    Service last;
    uint64_t next_resolve = 0;
    uint64_t resolve_interval = kFirstQueryIntervalMs;
  };
  struct Host {
    uint32_t ipv4 = 0;
    uint32_t ifindex = 0;
    Timed a;
  };

  bool take_ptr(const Record &r, uint64_t now);
  bool take_srv_txt(const Record &r, uint64_t now);
  bool take_a(const Record &r, uint64_t now, uint32_t ifindex);
  bool complete(const Instance &in, Service *out) const;
  void update();
  void expire(uint64_t now);
  void add_refreshes(uint64_t now, std::vector<Question> &qs);
  void add_resolves(uint64_t now, std::vector<Question> &qs);
  std::vector<Record> known_answers(uint64_t now) const;
  Instance *find(std::string_view name);
  Host *find_host(std::string_view name);
  bool host_wanted(std::string_view name) const;

  std::string service_;
  std::map<std::string, Instance> instances_; // by lower-case name
  std::map<std::string, Host> hosts_;         // by lower-case name
  uint64_t next_browse_ = 0;
  uint64_t browse_interval_ = kFirstQueryIntervalMs;
  bool started_ = false;
  std::vector<BrowseEvent> events_;
};

std::string lower_name(std::string_view name);

} // namespace zel::mdns
