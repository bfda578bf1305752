// Answers multicast DNS queries for one service of our own (see
// mdns_responder.h).
#include "discovery/mdns_responder.h"

#include <algorithm>
#include <utility>

namespace zel::mdns {
namespace {

// Turns a query into a packed reply drawn from one fixed service description. The answer path
// parses the query, gathers matching records into an answer list and a list of extras, drops what
// the querier already holds, and hands the rest to build. Announcements and goodbyes need no query
// and send the same four records, with normal or zero TTLs. No state is kept between calls.
constexpr const char *kServiceEnumeration = "_services._dns-sd._udp.local";

// TTL and cache_flush are left out, so a copy with a different TTL still counts as the same
// record. Names ignore case, but TXT items must match exactly and in order.
bool same_data(const Record &a, const Record &b) {
  if (a.type != b.type || !same_name(a.name, b.name)) return false;
  switch (a.type) {
  case kTypePtr: return same_name(a.target, b.target);
  case kTypeSrv: return a.port == b.port && same_name(a.target, b.target);
  case kTypeA: return a.ipv4 == b.ipv4;
  case kTypeTxt: return a.txt == b.txt;
  default: return false;
  }
}

// One ANY question can match several records: for the instance name it yields both SRV and TXT.
bool asks(const Question &q, std::string_view name, uint16_t type) {
  return (q.type == type || q.type == kTypeAny) && same_name(q.name, name);
}

void add_once(std::vector<Record> &list, const Record &r) {
  if (std::none_of(list.begin(), list.end(), [&](const Record &x) { return same_data(x, r); }))
    list.push_back(r);
}

} // namespace

Responder::Responder(ServiceRecord service) : s_(std::move(service)) {}

std::string Responder::instance_name() const {
  return escape_label(s_.instance) + "." + s_.type;
}

// The cache-flush bit stays clear because other hosts may hold PTR records under the same service
// type, and the bit would make caches drop theirs.
Record Responder::ptr() const {
  Record r;
  r.name = s_.type;
  r.type = kTypePtr;
  r.ttl = kOtherTtl;
  r.target = instance_name();
  return r;
}

Record Responder::srv() const {
  Record r;
  r.name = instance_name();
  r.type = kTypeSrv;
  r.cache_flush = true;
  r.ttl = kHostTtl;
  r.target = s_.host;
  r.port = s_.port;
  return r;
}

Record Responder::txt() const {
  Record r;
  r.name = instance_name();
  r.type = kTypeTxt;
  r.cache_flush = true;
  r.ttl = kOtherTtl;
  r.txt = s_.txt;
  return r;
}

Record Responder::a(uint32_t ipv4) const {
  Record r;
  r.name = s_.host;
  r.type = kTypeA;
  r.cache_flush = true;
  r.ttl = kHostTtl;
  r.ipv4 = ipv4;
  return r;
}

std::vector<uint8_t> Responder::answer(std::span<const uint8_t> query, uint32_t ipv4, bool legacy) const {
  auto m = parse(query);
  // Ignoring responses keeps two responders from answering each other. The mask rejects a nonzero
  // opcode or response code.
  if (!m || m->is_response() || (m->flags & 0x780F) != 0) return {};
  std::vector<Record> answers, extra;
  const std::string instance = instance_name();
  for (const Question &q : m->questions) {
    if (asks(q, s_.type, kTypePtr)) {
      add_once(answers, ptr());
      add_once(extra, srv());
      add_once(extra, txt());
      add_once(extra, a(ipv4));
    }
    if (asks(q, kServiceEnumeration, kTypePtr)) {
      Record r;
      r.name = kServiceEnumeration;
      r.type = kTypePtr;
      r.ttl = kOtherTtl;
      r.target = s_.type;
      add_once(answers, r);
    }
    if (asks(q, instance, kTypeSrv)) {
      add_once(answers, srv());
      add_once(extra, a(ipv4));
    }
    if (asks(q, instance, kTypeTxt)) add_once(answers, txt());
    if (asks(q, s_.host, kTypeA)) add_once(answers, a(ipv4));
  }
  // Known-answer suppression: what the querier holds with at least half
  // our TTL left is not sent again.
  auto known = [&](const Record &r) {
    // Doubling in 64 bits cannot overflow. For a PTR of 4500 s, a known TTL of 2250 suppresses it
    // and 2249 does not.
    return std::any_of(m->records.begin(), m->records.begin() + static_cast<std::ptrdiff_t>(m->answer_count),
                       [&](const Record &k) { return same_data(k, r) && uint64_t{k.ttl} * 2 >= r.ttl; });
  };
  std::erase_if(answers, known);
  // A message asking for both PTR and SRV puts the SRV in both lists; the extra copy is dropped
  // here.
  std::erase_if(extra, [&](const Record &r) {
    return known(r) ||
           std::any_of(answers.begin(), answers.end(), [&](const Record &x) { return same_data(x, r); });
  });
  // Extras alone never cause a reply.
  if (answers.empty()) return {};
  Message out;
  out.flags = kFlagResponse;
  if (legacy) {
    // A classic resolver needs its id and question back and no cache-flush bits.
    out.id = m->id;
    out.questions = std::move(m->questions);
    for (Question &q : out.questions)
      q.unicast_response = false;
    for (auto *list : {&answers, &extra})
      for (Record &r : *list) {
        r.ttl = std::min(r.ttl, kLegacyTtl);
        r.cache_flush = false;
      }
  }
  // The count must be read before the move empties the list.
  out.answer_count = answers.size();
  out.records = std::move(answers);
  // Extras go last, so they are the first to be left out when build reaches its size limit.
  out.records.insert(out.records.end(), extra.begin(), extra.end());
  return build(out);
}

std::vector<uint8_t> Responder::announcement(uint32_t ipv4) const {
  Message out;
  out.flags = kFlagResponse;
  out.records = {ptr(), srv(), txt(), a(ipv4)};
  out.answer_count = out.records.size();
  return build(out);
}

std::vector<uint8_t> Responder::goodbye(uint32_t ipv4) const {
  Message out;
  out.flags = kFlagResponse;
  out.records = {ptr(), srv(), txt(), a(ipv4)};
  for (Record &r : out.records)
    r.ttl = 0;
  out.answer_count = out.records.size();
  return build(out);
}

} // namespace zel::mdns
