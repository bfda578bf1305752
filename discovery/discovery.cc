// Speaker discovery, the remote-control announcement and host name
// resolution: the loops that drive the multicast DNS browse logic and
// responder through the socket, and the public zelcast_browse_*,
// zelcast_scan and zelcast_speaker_* calls.
#include "discovery/discovery.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

#include "discovery/mdns_socket.h"
#include "runtime/ipc.h"
#include "runtime/log.h"
#include "runtime/memory.h"

namespace zel {
namespace {

// Milliseconds on the steady clock, so a change of the system time neither shortens nor stretches
// a deadline. The values have meaning only relative to each other, not as a time of day.
uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Copies at most N - 1 bytes and always terminates: a 16-byte array keeps the first 15 bytes of a
// longer text. The size comes from the array type, so a plain pointer does not compile here.
template <size_t N> void copy_text(char (&dst)[N], std::string_view src) {
  size_t n = std::min(src.size(), N - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// Matches one TXT item against a key and splits off its value. For key "cn", the item "cn=0,1"
// gives "0,1", a bare "cn" matches with an empty value, and "cnx=1" is refused because the byte
// after the key is not "=". The value points into the item and lives no longer than it.
bool key_is(std::string_view item, std::string_view key, std::string_view &value) {
  if (item.size() < key.size() || (item.size() > key.size() && item[key.size()] != '=')) return false;
  if (!mdns::same_name(item.substr(0, key.size()), key)) return false;
  value = item.size() > key.size() ? item.substr(key.size() + 1) : std::string_view{};
  return true;
}

// "0,1,3" -> bits 0, 1 and 3.
uint32_t list_bits(std::string_view list) {
  uint32_t bits = 0;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string one(list.substr(0, comma));
    char *end = nullptr;
    unsigned long v = std::strtoul(one.c_str(), &end, 10);
    // An entry counts only when the whole of it is a number below 32; others are skipped without
    // spoiling the rest. "0,1,3" gives 1 + 2 + 8 = 11, and "1,x,40" gives 2. The limit also keeps
    // the shift within the 32-bit word.
    if (end != one.c_str() && *end == '\0' && v < 32) bits |= 1u << v;
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  return bits;
}

// Reads a text that is a decimal number from end to end: "44100" gives 44100, while "44100 Hz" and
// the empty text give 0. A caller therefore cannot tell an advertised 0 from an unreadable value.
uint32_t number(std::string_view v) {
  std::string s(v);
  char *end = nullptr;
  unsigned long n = std::strtoul(s.c_str(), &end, 10);
  return end != s.c_str() && *end == '\0' && n <= UINT32_MAX ? static_cast<uint32_t>(n) : 0;
}

// Stores one TXT item in the field its key selects. Unknown keys are ignored, a repeated key
// overwrites the earlier value, and a key that does not occur leaves the zero set by
// fill_speaker_info.
void parse_txt_item(std::string_view item, zelcast_speaker_info &s) {
  std::string_view v;
  if (key_is(item, "cn", v))
    s.codecs = list_bits(v);
  else if (key_is(item, "et", v))
    s.encryption = list_bits(v);
  else if (key_is(item, "md", v))
    s.metadata = list_bits(v);
  else if (key_is(item, "pw", v))
    s.password = mdns::same_name(v, "true") || v == "1";
  else if (key_is(item, "am", v))
    copy_text(s.model, v);
  else if (key_is(item, "tp", v))
    copy_text(s.transport, v);
  else if (key_is(item, "sr", v))
    s.sample_rate = number(v);
  else if (key_is(item, "ss", v))
    s.sample_size = number(v);
  else if (key_is(item, "ch", v))
    s.channels = number(v);
}

} // namespace

// Rebuilds the holder from one browsed service. A label such as "A1B2@Kitchen" is split at the
// first "@" into device id "A1B2" and name "Kitchen"; without "@" the whole label is the name and
// the device id is empty. The info's txt points into the holder, so it is valid only while the
// holder lives and until the next call with the same holder.
void fill_speaker_info(const mdns::Service &service, SpeakerHolder &h) {
  h.info = zelcast_speaker_info{};
  zelcast_speaker_info &s = h.info;
  std::string label = mdns::first_label(service.instance);
  size_t at = label.find('@');
  copy_text(s.instance, label);
  copy_text(s.name, at == std::string::npos ? label : label.substr(at + 1));
  copy_text(s.device_id, at == std::string::npos ? std::string{} : label.substr(0, at));
  copy_text(s.host, service.host);
  in_addr a{service.ipv4};
  inet_ntop(AF_INET, &a, s.address, sizeof s.address);
  s.port = service.port;
  s.interface_index = service.ifindex;
  // The strings are copied before any pointer to them is taken, and the vector is not changed
  // afterwards: growing or reassigning it would leave the collected pointers dangling.
  h.items = service.txt;
  h.pointers.clear();
  for (const std::string &item : h.items) {
    parse_txt_item(item, s);
    h.pointers.push_back(item.c_str());
  }
  s.txt_count = static_cast<uint32_t>(h.pointers.size());
  s.txt = h.pointers.empty() ? nullptr : h.pointers.data();
}

namespace {

// Runs a browse over `socket` until `stop` says so: sends what the logic
// asks for, feeds it what arrives from port 5353 and hands events on.
void browse_loop(mdns::Socket &socket, mdns::Browser &browser, zel_ipc *wake, uint64_t deadline,
                 const std::function<void(const mdns::BrowseEvent &)> &on_event,
                 const std::function<bool()> &stop) {
  mdns::Datagram d;
  while (!stop()) {
    uint64_t now = now_ms();
    // A deadline of 0 means no time limit, so only `stop` or the wake channel ends the loop.
    if (deadline && now >= deadline) return;
    for (const auto &q : browser.poll(now))
      socket.send_all(q);
    // Events are drained before the wait as well as after receiving, so one that poll(now) raised
    // does not sit until the next datagram arrives.
    for (const auto &e : browser.take_events())
      on_event(e);
    uint64_t due = browser.next_due();
    if (deadline) due = std::min(due, deadline);
    // Sleeps until the next query or the deadline, but between 1 and 1000 ms: something due in 5 s
    // waits 1000, something overdue waits 1. The test before the subtraction keeps the unsigned
    // difference from wrapping, and the upper bound makes `stop` be asked about once a second on a
    // quiet network.
    int wait = static_cast<int>(std::clamp<uint64_t>(due > now ? due - now : 0, 1, 1000));
    pollfd fds[2] = {{socket.fd(), POLLIN, 0}, {wake ? zel_ipc_get_socket_no(wake) : -1, POLLIN, 0}};
    // Without a wake channel only the first entry is polled and the second keeps its zero revents.
    // A time-out and a failed or interrupted poll both go back to the top, where stop and deadline
    // are checked again.
    if (::poll(fds, wake ? 2 : 1, wait) <= 0) continue;
    if (fds[1].revents) return;
    // A flood is read in bounded rounds, so time-outs and stops are seen.
    for (int i = 0; i < 256 && socket.receive(d); ++i)
      if (ntohs(d.from.sin_port) == mdns::kPort && (!d.ifindex || socket.joined(d.ifindex)))
        browser.receive(d.bytes, now_ms(), d.ifindex);
    for (const auto &e : browser.take_events())
      on_event(e);
  }
}

// Opens the socket on the discovery interfaces. Having no interface and failing to open give the
// same error code; only the first is logged here.
uint32_t open_discovery_socket(mdns::Socket &socket) {
  std::vector<mdns::Interface> interfaces = mdns::discovery_interfaces();
  if (interfaces.empty()) {
    ZEL_LOGI("mdns: no multicast interface with an IPv4 address");
    return ZELCAST_ERR_CONNECT;
  }
  return socket.open(interfaces) ? ZELCAST_OK : ZELCAST_ERR_CONNECT;
}

// One A query for `name` on every discovery interface, repeated each
// second, until an answer or the time-out.
bool mdns_resolve(const std::string &name, uint32_t timeout_ms, uint32_t &ipv4) {
  mdns::Socket socket;
  if (open_discovery_socket(socket) != ZELCAST_OK) return false;
  mdns::Message q;
  q.questions.push_back({name, mdns::kTypeA, false});
  std::vector<uint8_t> query = mdns::build(q);
  // next_send starts at 0 so that the first pass sends at once. With a time-out of 0 the loop body
  // does not run and no query goes out.
  uint64_t end = now_ms() + timeout_ms, next_send = 0;
  mdns::Datagram d;
  while (now_ms() < end) {
    if (now_ms() >= next_send) {
      socket.send_all(query);
      next_send = now_ms() + 1000;
    }
    // Waits in slices of at most 100 ms, so the one-second resend and the end time are noticed
    // even when nothing arrives. The result of poll is not needed, because the receive loop finds
    // out for itself whether there is a datagram.
    pollfd p{socket.fd(), POLLIN, 0};
    ::poll(&p, 1, 100);
    while (socket.receive(d)) {
      auto m = mdns::parse(d.bytes);
      if (!m || !m->is_response()) continue;
      // Any A record for the name will do, whichever query caused the response. A TTL of 0 is how
      // multicast DNS withdraws a record, so such a record is passed over.
      for (const mdns::Record &r : m->records)
        if (r.type == mdns::kTypeA && r.ttl > 0 && mdns::same_name(r.name, name)) {
          ipv4 = r.ipv4;
          return true;
        }
    }
  }
  return false;
}

// Trailing dots are dropped first, so "kitchen.local." counts as well. The length must exceed the
// six characters of ".local", which leaves at least one character for the host itself.
bool ends_with_local(std::string_view name) {
  while (!name.empty() && name.back() == '.')
    name.remove_suffix(1);
  return name.size() > 6 && mdns::same_name(name.substr(name.size() - 6), ".local");
}

// Letters, digits, '-' and '_' in labels of 1 to 63 bytes, 253 bytes in
// all: anything else is no host name and is not handed to a resolver.
bool host_name_syntax(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  // Length of the label being read. A dot with nothing before it fails, which refuses ".a" and
  // "a..b", while a single dot at the end passes because nothing is checked after the last
  // character.
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

// Asks the system resolver and takes the first address it returns, in network byte order. `ipv4`
// may be given only with AF_INET, since the result is read as a sockaddr_in; with null the call
// just tells whether the name has an address of that family. It blocks for as long as the resolver
// does.
bool system_resolve(const char *host, int family, uint32_t *ipv4) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
  if (ipv4) *ipv4 = reinterpret_cast<const sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return true;
}

} // namespace

uint32_t resolve_ipv4(const char *host, uint32_t timeout_ms, char (&out)[16]) noexcept {
  try {
    in_addr a4{};
    std::string name = host ? host : "";
    if (inet_pton(AF_INET, name.c_str(), &a4) == 1) {
      copy_text(out, name);
      return ZELCAST_OK;
    }
    // No host name holds a colon: this is an IPv6 address (maybe scoped or bracketed).
    if (name.find(':') != std::string::npos) return ZELCAST_ERR_ADDRESS_FAMILY;
    if (!host_name_syntax(name)) return ZELCAST_ERR_HOST_NOT_FOUND;
    uint32_t ip = 0;
    bool found = ends_with_local(name) && mdns_resolve(name, std::min(timeout_ms, kMdnsResolveMaxMs), ip);
    if (!found) found = system_resolve(name.c_str(), AF_INET, &ip);
    // A name that has only an IPv6 address is reported as the wrong address family rather than as
    // unknown, at the cost of a second lookup.
    if (!found)
      return system_resolve(name.c_str(), AF_INET6, nullptr) ? ZELCAST_ERR_ADDRESS_FAMILY
                                                             : ZELCAST_ERR_HOST_NOT_FOUND;
    a4.s_addr = ip;
    inet_ntop(AF_INET, &a4, out, sizeof out);
    return ZELCAST_OK;
  } catch (...) {
    return ZELCAST_ERR_HOST_NOT_FOUND;
  }
}

bool find_speaker_instance(std::string_view instance, uint32_t timeout_ms, mdns::Service &out) noexcept {
  try {
    mdns::Socket socket;
    if (instance.empty() || open_discovery_socket(socket) != ZELCAST_OK) return false;
    mdns::Browser browser(kSpeakerService);
    bool found = false;
    auto on_event = [&](const mdns::BrowseEvent &e) {
      if (found || e.what == mdns::Change::gone) return;
      if (!mdns::same_name(mdns::first_label(e.service.instance), instance)) return;
      out = e.service;
      found = true;
    };
    browse_loop(socket, browser, nullptr, now_ms() + timeout_ms, on_event, [&] { return found; });
    return found;
  } catch (...) {
    return false;
  }
}

// Builds the record the responder publishes. The id goes unchanged into the instance name and the
// DbId item, but lowercased into the host name.
mdns::ServiceRecord remote_service_record(const char *dacp_id, uint16_t port) {
  std::string id = dacp_id ? dacp_id : "";
  std::string host = "zelcast-" + mdns::lower_name(id) + ".local";
  // The keys receivers look for in a remote-control service's TXT record.
  return {"iTunes_Ctrl_" + id,
          kRemoteService,
          host,
          port,
          {"txtvers=1", "Ver=131073", "DbId=" + id, "OSsi=0x1F5"}};
}

// One announcement and the thread that serves it. Everything but `wake` is left to the thread once
// it runs; stopping goes through remote_announce_stop, because destroying a joinable std::thread
// ends the process.
struct RemoteAnnouncer {
  mdns::Socket socket;
  mdns::Interface iface;
  mdns::Responder responder;
  IpcPtr wake;
  std::thread thread;

  explicit RemoteAnnouncer(mdns::ServiceRecord s) : responder(std::move(s)) {}
  void run();
};

// Announces twice, a second apart (RFC 6762 section 8.3), and answers every
// query that arrives until it is woken to stop.
void RemoteAnnouncer::run() {
  const std::vector<uint8_t> hello = responder.announcement(iface.ipv4);
  socket.send_multicast(hello, iface);
  uint64_t second = now_ms() + 1000;
  bool announced_twice = false;
  mdns::Datagram d;
  while (true) {
    uint64_t now = now_ms();
    if (!announced_twice && now >= second) {
      socket.send_multicast(hello, iface);
      announced_twice = true;
    }
    pollfd fds[2] = {{socket.fd(), POLLIN, 0}, {zel_ipc_get_socket_no(wake.get()), POLLIN, 0}};
    // Until the second announcement is out, sleeps no longer than the time left to it. The
    // subtraction cannot wrap: had `second` passed, the block above would have set the flag.
    int wait = announced_twice ? 1000 : static_cast<int>(std::max<uint64_t>(second - now, 1));
    if (::poll(fds, 2, wait) <= 0) continue;
    if (fds[1].revents) break;
    for (int i = 0; i < 256 && socket.receive(d); ++i) {
      if (d.ifindex && d.ifindex != iface.index) continue; // asked on another link
      // A query sent from a port other than 5353 comes from a plain DNS client that does not
      // listen to the group, so its reply goes straight to the sender instead of being multicast.
      bool legacy = ntohs(d.from.sin_port) != mdns::kPort;
      std::vector<uint8_t> reply = responder.answer(d.bytes, iface.ipv4, legacy);
      if (reply.empty()) continue;
      if (legacy)
        socket.send_to(reply, d.from);
      else
        socket.send_multicast(reply, iface);
    }
  }
  // Reached only through the wake channel. It runs on this thread before it ends, so
  // remote_announce_stop, which joins first, does not close the socket ahead of the goodbye.
  socket.send_multicast(responder.goodbye(iface.ipv4), iface);
}

// Returns null on every failure, including an address that belongs to no usable interface. The
// thread starts last, when the interface, wake channel and socket it uses are all in place, and
// ownership passes to the caller only after that.
RemoteAnnouncer *remote_announce_start(const char *dacp_id, uint16_t port, uint32_t local_ipv4) noexcept {
  try {
    mdns::Interface iface;
    if (!dacp_id || !port || !mdns::interface_with_address(local_ipv4, iface)) return nullptr;
    auto a = std::make_unique<RemoteAnnouncer>(remote_service_record(dacp_id, port));
    a->iface = iface;
    a->wake.reset(zel_ipc_new());
    if (!a->wake || !a->socket.open({iface})) return nullptr;
    RemoteAnnouncer *raw = a.get();
    a->thread = std::thread([raw] { raw->run(); });
    return a.release();
  } catch (...) {
    return nullptr;
  }
}

// Wakes the thread, waits for it and only then frees the object it was using. The call blocks
// until the goodbye has been sent.
void remote_announce_stop(RemoteAnnouncer *announcer) noexcept {
  if (!announcer) return;
  zel_ipc_send_stop_msg(announcer->wake.get());
  if (announcer->thread.joinable()) announcer->thread.join();
  delete announcer;
}

} // namespace zel

using namespace zel;

// State of one running browse, shared between its thread and the caller of zelcast_browse_stop.
// The thread alone uses the socket and browser once started; the two atomics and the wake channel
// carry the stop request.
struct zelcast_browser {
  zelcast_browse_listener listener = nullptr;
  void *user_data = nullptr;
  mdns::Socket socket;
  mdns::Browser browser{kSpeakerService};
  IpcPtr wake;
  std::thread thread;
  std::mutex start_mutex;
  std::atomic<bool> stopping{false};
  // Set when the listener stopped the browse: the thread frees it.
  std::atomic<bool> free_on_exit{false};

  void run() {
    // One holder is reused for each event, so the info a listener receives, with its txt pointers,
    // is valid only during that call. A listener that wants to keep it must copy the texts.
    SpeakerHolder holder;
    auto deliver = [&](const mdns::BrowseEvent &e) {
      // Checked per event, because a listener may stop the browse in the middle of a batch; the
      // rest of that batch is then dropped.
      if (stopping.load() || !listener) return;
      fill_speaker_info(e.service, holder);
      uint32_t event = e.what == mdns::Change::appeared  ? ZELCAST_SPEAKER_APPEARED
                       : e.what == mdns::Change::changed ? ZELCAST_SPEAKER_CHANGED
                                                         : ZELCAST_SPEAKER_GONE;
      listener(this, event, &holder.info, user_data);
    };
    browse_loop(socket, browser, wake.get(), 0, deliver, [&] { return stopping.load(); });
  }
};

extern "C" {

// Chooses how to stream to a speaker from what it advertises. An empty encryption set counts as
// unencrypted and an empty codec set as ALAC. If both ways are offered, no encryption is preferred
// over RSA and ALAC over PCM. The outputs may be null and are left untouched on an error.
uint32_t zelcast_speaker_playable(const zelcast_speaker_info *s, int *encrypt, int *alac) noexcept {
  if (!s || s->password) return ZELCAST_ERR_UNSUPPORTED;
  uint32_t et = s->encryption, cn = s->codecs;
  if (!et) et = ZELCAST_ENCRYPTION_NONE;
  if (!cn) cn = ZELCAST_CODEC_ALAC;
  if (!(et & (ZELCAST_ENCRYPTION_NONE | ZELCAST_ENCRYPTION_RSA))) return ZELCAST_ERR_UNSUPPORTED;
  if (!(cn & (ZELCAST_CODEC_PCM | ZELCAST_CODEC_ALAC))) return ZELCAST_ERR_UNSUPPORTED;
  if (encrypt) *encrypt = (et & ZELCAST_ENCRYPTION_NONE) ? 0 : 1;
  if (alac) *alac = (cn & ZELCAST_CODEC_ALAC) ? 1 : 0;
  return ZELCAST_OK;
}

// The catch turns a failed string allocation into an error code; an exception leaving a noexcept
// function would end the process.
uint32_t zelcast_discovery_set_interface(const char *name) noexcept {
  try {
    mdns::set_interface_name(name ? name : "");
  } catch (...) {
    return ZELCAST_ERR_NO_MEMORY;
  }
  return ZELCAST_OK;
}

uint32_t zelcast_browse_start(zelcast_browse_listener listener, void *user_data,
                              zelcast_browser **out) noexcept {
  if (!out) return ZELCAST_ERR_FAILED;
  *out = nullptr;
  try {
    auto b = std::make_unique<zelcast_browser>();
    b->listener = listener;
    b->user_data = user_data;
    b->wake.reset(zel_ipc_new());
    if (!b->wake) return ZELCAST_ERR_CONNECT;
    if (uint32_t r = open_discovery_socket(b->socket); r != ZELCAST_OK) return r;
    zelcast_browser *raw = b.get();
    // The thread waits until its handle is stored: a listener that stops the
    // browse at once compares against it.
    std::unique_lock<std::mutex> started(b->start_mutex);
    b->thread = std::thread([raw] {
      { std::lock_guard<std::mutex> wait_for_handle(raw->start_mutex); }
      raw->run();
      if (raw->free_on_exit.load()) delete raw;
    });
    started.unlock();
    *out = b.release();
    return ZELCAST_OK;
  } catch (const std::bad_alloc &) {
    return ZELCAST_ERR_NO_MEMORY;
  } catch (...) {
    return ZELCAST_ERR_CONNECT;
  }
}

// From another thread this blocks until a running listener call has returned, so the caller must
// not hold a lock the listener needs. The handle is invalid afterwards in either case.
void zelcast_browse_stop(zelcast_browser *b) noexcept {
  if (!b) return;
  b->stopping.store(true);
  if (std::this_thread::get_id() == b->thread.get_id()) {
    // Inside the listener: the thread cannot wait for itself; it ends and
    // frees the browse once the listener returns.
    b->thread.detach();
    b->free_on_exit.store(true);
    return;
  }
  // The flag alone would be seen only when the poll times out, up to a second later; the message
  // ends the wait at once. The join must precede the delete, since the thread still uses the
  // object.
  zel_ipc_send_stop_msg(b->wake.get());
  if (b->thread.joinable()) b->thread.join();
  delete b;
}

// Blocks for the whole time-out and returns the services known at its end. Finding none is a
// success with a null list and count 0, which is also what a time-out of 0 gives, as the deadline
// has passed before the first query.
uint32_t zelcast_scan(uint32_t timeout_ms, zelcast_speaker_info **speakers, uint32_t *count) noexcept {
  if (!speakers || !count) return ZELCAST_ERR_FAILED;
  *speakers = nullptr;
  *count = 0;
  try {
    mdns::Socket socket;
    if (uint32_t r = open_discovery_socket(socket); r != ZELCAST_OK) return r;
    mdns::Browser browser(kSpeakerService);
    browse_loop(
        socket, browser, nullptr, now_ms() + timeout_ms, [](const mdns::BrowseEvent &) {},
        [] { return false; });
    std::vector<mdns::Service> found = browser.services();
    if (found.empty()) return ZELCAST_OK;
    auto *list = static_cast<zelcast_speaker_info *>(
        zel_calloc(static_cast<uint32_t>(found.size() * sizeof(zelcast_speaker_info))));
    if (!list) return ZELCAST_ERR_NO_MEMORY;
    for (size_t i = 0; i < found.size(); ++i) {
      SpeakerHolder h;
      fill_speaker_info(found[i], h);
      // The TXT items go into one block: the pointer array, then the texts.
      size_t bytes = h.items.size() * sizeof(char *);
      // Each text needs its length plus a terminator. With 8-byte pointers, the items "cn=1" and
      // "pw=0" take 2 * 8 + 5 + 5 = 26 bytes. Keeping the pointers at the front leaves them
      // aligned, which the texts do not need.
      for (const std::string &s : h.items)
        bytes += s.size() + 1;
      char *block = bytes ? static_cast<char *>(zel_malloc(static_cast<uint32_t>(bytes))) : nullptr;
      if (bytes && !block) {
        // Only the entries before `i` own a block so far, so `i` is the count to free.
        zelcast_speaker_list_free(list, static_cast<uint32_t>(i));
        return ZELCAST_ERR_NO_MEMORY;
      }
      auto **ptrs = reinterpret_cast<const char **>(block);
      char *text = block + h.items.size() * sizeof(char *);
      for (size_t k = 0; k < h.items.size(); ++k) {
        std::memcpy(text, h.items[k].c_str(), h.items[k].size() + 1);
        ptrs[k] = text;
        text += h.items[k].size() + 1;
      }
      list[i] = h.info;
      // Replaces the pointer copied from the holder, which is destroyed at the end of this pass,
      // with the block the list owns. A speaker without TXT items gets null.
      list[i].txt = ptrs;
    }
    *speakers = list;
    *count = static_cast<uint32_t>(found.size());
    return ZELCAST_OK;
  } catch (...) {
    return ZELCAST_ERR_NO_MEMORY;
  }
}

// `count` must be the one zelcast_scan returned with the list. Each speaker's pointers and texts
// share one block, so one free per speaker releases both, and the array goes last because the loop
// reads from it.
void zelcast_speaker_list_free(zelcast_speaker_info *speakers, uint32_t count) noexcept {
  if (!speakers) return;
  for (uint32_t i = 0; i < count; ++i)
    zel_free(const_cast<const char **>(speakers[i].txt));
  zel_free(speakers);
}

} // extern "C"
