// Browse logic of multicast DNS service discovery (see mdns_browser.h).
#include "discovery/mdns_browser.h"

#include <algorithm>
#include <set>
#include <utility>

namespace zel::mdns {

// Keeps a cache of service instances and hosts, and turns changes in it into queries and events.
// Datagrams enter through receive, which hands their records to the take_ functions and runs
// update when something changed; time enters through poll, which expires records, also runs
// update, and then gathers the questions that are due. Both paths queue events that take_events
// hands over. The maps are keyed by lower-case name, so lookups ignore ASCII case while the stored
// name keeps the spelling received.
std::string lower_name(std::string_view name) {
  std::string out(name);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Browser::Browser(std::string service) : service_(std::move(service)) {}

Browser::Instance *Browser::find(std::string_view name) {
  auto it = instances_.find(lower_name(name));
  return it == instances_.end() ? nullptr : &it->second;
}

Browser::Host *Browser::find_host(std::string_view name) {
  auto it = hosts_.find(lower_name(name));
  return it == hosts_.end() ? nullptr : &it->second;
}

// Scans the instances for a valid SRV record naming this host; take_a uses it to keep unrelated
// addresses out of the cache.
bool Browser::host_wanted(std::string_view name) const {
  return std::any_of(instances_.begin(), instances_.end(), [&](const auto &kv) {
    return kv.second.srv.valid && same_name(kv.second.target, name);
  });
}

// Each take_ returns true when the record changed what the cache holds
// (beyond a new TTL for a record it already had), so only then are the
// services looked at again: a flood the cache refuses costs little.
bool Browser::take_ptr(const Record &r, uint64_t now) {
  if (!same_name(r.name, service_) || !same_name(parent_name(r.target), service_)) return false;
  Instance *in = find(r.target);
  if (!in) {
    // A goodbye (TTL 0) for an unknown instance creates nothing, and a full cache refuses new
    // names but still updates those it has.
    if (r.ttl == 0 || instances_.size() >= kMaxInstances) return false;
    in = &instances_[lower_name(r.target)];
    in->name = r.target;
    // Makes the new instance due at once, so the next poll asks for whatever its SRV, TXT and
    // address still lack.
    in->next_resolve = now;
  }
  // Must be worked out before set overwrites the old state. TTL 0 leaves the pointer invalid, and
  // update then erases the instance.
  bool changed = !in->ptr.valid || r.ttl == 0;
  in->ptr.set(r.ttl, now);
  return changed;
}

bool Browser::take_srv_txt(const Record &r, uint64_t now) {
  // SRV and TXT records count only for instances a pointer has already introduced, which is why
  // receive takes the pointers first.
  Instance *in = find(r.name);
  if (!in) return false;
  Timed &t = r.type == kTypeSrv ? in->srv : in->txt;
  bool changed = !t.valid || r.ttl == 0 ||
                 (r.type == kTypeSrv ? in->target != r.target || in->port != r.port : in->items != r.txt);
  t.set(r.ttl, now);
  if (r.type == kTypeSrv) {
    in->target = r.target;
    in->port = r.port;
  } else {
    in->items = r.txt;
  }
  return changed;
}

bool Browser::take_a(const Record &r, uint64_t now, uint32_t ifindex) {
  Host *h = find_host(r.name);
  if (!h) {
    // A new host needs a valid SRV pointing at it, so the SRV records of a datagram have to be
    // taken before its addresses.
    if (r.ttl == 0 || hosts_.size() >= kMaxHosts || !host_wanted(r.name)) return false;
    h = &hosts_[lower_name(r.name)];
  }
  bool changed = !h->a.valid || r.ttl == 0 || h->ipv4 != r.ipv4 || h->ifindex != ifindex;
  h->a.set(r.ttl, now);
  h->ipv4 = r.ipv4;
  h->ifindex = ifindex;
  return changed;
}

void Browser::receive(std::span<const uint8_t> datagram, uint64_t now, uint32_t ifindex) {
  auto m = parse(datagram);
  if (!m || !m->is_response() || (m->flags & 0x780F) != 0) return; // opcode and rcode must be 0
  // Pointers first, then what they point to, so one datagram's order does
  // not matter.
  bool changed = false;
  for (const Record &r : m->records)
    if (r.type == kTypePtr) changed |= take_ptr(r, now);
  for (const Record &r : m->records)
    if (r.type == kTypeSrv || r.type == kTypeTxt) changed |= take_srv_txt(r, now);
  for (const Record &r : m->records)
    if (r.type == kTypeA) changed |= take_a(r, now, ifindex);
  if (changed) update();
}

// Needs all three instance records and the target's address to be valid; `out` is written only on
// success.
bool Browser::complete(const Instance &in, Service *out) const {
  if (!in.ptr.valid || !in.srv.valid || !in.txt.valid) return false;
  auto it = hosts_.find(lower_name(in.target));
  if (it == hosts_.end() || !it->second.a.valid) return false;
  *out = Service{in.name, in.target, it->second.ipv4, in.port, in.items, it->second.ifindex};
  return true;
}

// Reports what changed and forgets instances whose pointer went.
void Browser::update() {
  for (auto it = instances_.begin(); it != instances_.end();) {
    Instance &in = it->second;
    if (!in.ptr.valid) {
      // The event carries the last reported service, since the records behind it may have run out.
      // An instance that was never reported goes silently.
      if (in.reported) events_.push_back({Change::gone, in.last});
      it = instances_.erase(it);
      continue;
    }
    Service s;
    // An instance that loses its SRV, TXT or address but keeps its pointer produces no event: it
    // stays reported, and once complete again it counts as changed only if it differs from `last`.
    if (complete(in, &s)) {
      if (!in.reported)
        events_.push_back({Change::appeared, s});
      else if (!(s == in.last))
        events_.push_back({Change::changed, s});
      in.reported = true;
      in.last = s;
      // Starts the retry interval afresh, so a record lost later is asked for again at the short
      // interval.
      in.resolve_interval = kFirstQueryIntervalMs;
    }
    ++it;
  }
  // Hosts no service points at any more go too.
  std::set<std::string> wanted;
  for (const auto &[key, in] : instances_)
    if (in.srv.valid) wanted.insert(lower_name(in.target));
  for (auto it = hosts_.begin(); it != hosts_.end();)
    it = !it->second.a.valid || !wanted.count(it->first) ? hosts_.erase(it) : std::next(it);
}

// A record runs out at the very millisecond of expires(). Running update afterwards turns expired
// pointers into gone events.
void Browser::expire(uint64_t now) {
  auto run_out = [now](Timed &t) {
    if (t.valid && t.expires() <= now) t.valid = false;
  };
  for (auto &[key, in] : instances_) {
    run_out(in.ptr);
    run_out(in.srv);
    run_out(in.txt);
  }
  for (auto &[key, h] : hosts_)
    run_out(h.a);
  update();
}

void Browser::add_refreshes(uint64_t now, std::vector<Question> &qs) {
  auto due = [now](Timed &t) {
    if (!t.valid || t.refreshes >= 4 || t.refresh_at() > now) return false;
    // Steps over all the marks that have passed, so a late poll asks once. With a TTL of 120 s the
    // marks lie at 96, 102, 108 and 114 s; a first poll at 110 s sends one question and leaves 114
    // s as the next mark.
    while (t.refreshes < 4 && t.refresh_at() <= now)
      ++t.refreshes;
    return true;
  };
  bool browse = false;
  for (auto &[key, in] : instances_) {
    // The |= still calls due for each pointer, so all their counters advance, though one browse
    // question serves them all.
    browse |= due(in.ptr);
    if (due(in.srv)) qs.push_back({in.name, kTypeSrv, false});
    if (due(in.txt)) qs.push_back({in.name, kTypeTxt, false});
  }
  for (auto &[key, h] : hosts_)
    if (due(h.a)) qs.push_back({key, kTypeA, false});
  // The pointer question goes to the front because poll looks for it there.
  if (browse) qs.insert(qs.begin(), {service_, kTypePtr, false});
}

// Asks for what an announced instance still lacks, at growing intervals.
void Browser::add_resolves(uint64_t now, std::vector<Question> &qs) {
  for (auto &[key, in] : instances_) {
    Service s;
    // Retries follow after 1, 2, 4 and then 8 s for as long as the instance stays incomplete.
    if (complete(in, &s) || in.next_resolve > now) continue;
    if (!in.srv.valid) qs.push_back({in.name, kTypeSrv, false});
    if (!in.txt.valid) qs.push_back({in.name, kTypeTxt, false});
    Host *h = in.srv.valid ? find_host(in.target) : nullptr;
    // The host name is known only from a valid SRV, so the address question may have to wait for a
    // later round.
    if (in.srv.valid && (!h || !h->a.valid)) qs.push_back({in.target, kTypeA, false});
    in.next_resolve = now + in.resolve_interval;
    in.resolve_interval = std::min(in.resolve_interval * 2, kMaxResolveIntervalMs);
  }
}

// Pointers we hold with more than half their TTL left: responders leave
// them out of their answers.
std::vector<Record> Browser::known_answers(uint64_t now) const {
  std::vector<Record> out;
  for (const auto &[key, in] : instances_) {
    const Timed &t = in.ptr;
    // A pointer with a TTL of 4500 s is listed while more than 2250 s remain. The unsigned
    // subtraction relies on poll having expired old records for the same `now`.
    if (!t.valid || (t.expires() - now) * 2 <= uint64_t{t.ttl} * 1000) continue;
    Record r;
    r.name = service_;
    r.type = kTypePtr;
    r.ttl = static_cast<uint32_t>((t.expires() - now) / 1000);
    r.target = in.name;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::vector<uint8_t>> Browser::poll(uint64_t now) {
  expire(now);
  std::vector<Question> qs;
  add_refreshes(now, qs);
  bool browse_due = !started_ || next_browse_ <= now;
  if (browse_due) {
    started_ = true;
    next_browse_ = now + browse_interval_;
    browse_interval_ = std::min(browse_interval_ * 2, kMaxQueryIntervalMs);
    // A refresh may already have put the browse question in front; a second one would be
    // redundant.
    if (qs.empty() || qs.front().type != kTypePtr) qs.insert(qs.begin(), {service_, kTypePtr, false});
  }
  add_resolves(now, qs);
  std::vector<std::vector<uint8_t>> out;
  // Splits the questions into datagrams of at most 24: 50 questions give 24, 24 and 2.
  for (size_t at = 0; at < qs.size(); at += kMaxQuestionsPerPacket) {
    Message m;
    for (size_t i = at; i < std::min(qs.size(), at + kMaxQuestionsPerPacket); ++i)
      m.questions.push_back(qs[i]);
    // The browse question leads the first datagram, with what we know.
    if (at == 0 && qs[0].type == kTypePtr) {
      m.records = known_answers(now);
      m.answer_count = m.records.size();
    }
    out.push_back(build(m));
  }
  return out;
}

// Returns 0 before the first poll, which makes it due immediately. After that it is the earliest
// of the next browse, each valid record's next refresh or expiry, and the next retry of an
// incomplete instance.
uint64_t Browser::next_due() const {
  uint64_t due = started_ ? next_browse_ : 0;
  auto consider = [&due](const Timed &t) {
    if (!t.valid) return;
    due = std::min(due, t.expires());
    if (t.refreshes < 4) due = std::min(due, t.refresh_at());
  };
  for (const auto &[key, in] : instances_) {
    consider(in.ptr);
    consider(in.srv);
    consider(in.txt);
    Service s;
    if (!complete(in, &s)) due = std::min(due, in.next_resolve);
  }
  for (const auto &[key, h] : hosts_)
    consider(h.a);
  return due;
}

std::vector<BrowseEvent> Browser::take_events() {
  return std::exchange(events_, {});
}

// Reads the cache as the last poll or receive left it; nothing is expired here.
std::vector<Service> Browser::services() const {
  std::vector<Service> out;
  for (const auto &[key, in] : instances_) {
    Service s;
    if (complete(in, &s)) out.push_back(std::move(s));
  }
  return out;
}

} // namespace zel::mdns
