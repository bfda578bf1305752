// The browse logic, fed datagrams and a clock: services appear, change and
// go (goodbye or TTL), missing records are asked for, queries repeat at
// growing intervals with known answers, and a flood stays bounded.
#include "discovery/mdns_browser.h"

#include <gtest/gtest.h>

#include "discovery/mdns_responder.h"

namespace zel::mdns {
namespace {

constexpr const char *kType = "_raop._tcp.local";

struct Speaker {
  std::string label = "AA11@Kitchen";
  std::string host = "kitchen.local";
  uint32_t ipv4 = 0x0A01A8C0; // 192.168.1.10
  uint16_t port = 7000;
  std::vector<std::string> txt = {"cn=0,1", "et=0,1"};
  std::string name() const { return escape_label(label) + "." + kType; }
};

Record rec(std::string name, uint16_t type, uint32_t ttl) {
  Record r;
  r.name = std::move(name);
  r.type = type;
  r.ttl = ttl;
  return r;
}

// A response holding the chosen records of `s`: "p" PTR, "s" SRV, "t" TXT, "a" A.
std::vector<uint8_t> response(const Speaker &s, std::string_view which = "psta", uint32_t ttl = 120) {
  Message m;
  m.flags = kFlagResponse;
  for (char c : which) {
    Record r;
    if (c == 'p') {
      r = rec(kType, kTypePtr, ttl);
      r.target = s.name();
    } else if (c == 's') {
      r = rec(s.name(), kTypeSrv, ttl);
      r.target = s.host;
      r.port = s.port;
    } else if (c == 't') {
      r = rec(s.name(), kTypeTxt, ttl);
      r.txt = s.txt;
    } else {
      r = rec(s.host, kTypeA, ttl);
      r.ipv4 = s.ipv4;
    }
    m.records.push_back(r);
  }
  m.answer_count = m.records.size();
  return build(m);
}

// Every question of the queries that poll() returns.
std::vector<Question> questions(const std::vector<std::vector<uint8_t>> &queries) {
  std::vector<Question> out;
  for (const auto &q : queries) {
    auto m = parse(q);
    EXPECT_TRUE(m && !m->is_response());
    if (m) out.insert(out.end(), m->questions.begin(), m->questions.end());
  }
  return out;
}

bool asks_for(const std::vector<Question> &qs, std::string_view name, uint16_t type) {
  for (const Question &q : qs)
    if (q.type == type && same_name(q.name, name)) return true;
  return false;
}

TEST(MdnsBrowser, OneFullAnswerMakesTheServiceAppearWithEveryField) {
  Browser b(kType);
  auto first = questions(b.poll(0));
  EXPECT_TRUE(asks_for(first, kType, kTypePtr));
  Speaker s;
  b.receive(response(s), 10, 3);
  auto ev = b.take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].what, Change::appeared);
  EXPECT_EQ(first_label(ev[0].service.instance), "AA11@Kitchen");
  EXPECT_EQ(ev[0].service.host, "kitchen.local");
  EXPECT_EQ(ev[0].service.ipv4, s.ipv4);
  EXPECT_EQ(ev[0].service.port, 7000);
  EXPECT_EQ(ev[0].service.txt, s.txt);
  EXPECT_EQ(ev[0].service.ifindex, 3u);
  EXPECT_EQ(b.services().size(), 1u);
  // The same answer again changes nothing.
  b.receive(response(s), 20, 3);
  EXPECT_TRUE(b.take_events().empty());
}

TEST(MdnsBrowser, MissingRecordsAreAskedForUntilTheyCome) {
  Browser b(kType);
  b.poll(0);
  Speaker s;
  b.receive(response(s, "p"), 10);
  EXPECT_TRUE(b.take_events().empty());
  auto q = questions(b.poll(10));
  EXPECT_TRUE(asks_for(q, s.name(), kTypeSrv));
  EXPECT_TRUE(asks_for(q, s.name(), kTypeTxt));
  b.receive(response(s, "st"), 20);
  EXPECT_TRUE(b.take_events().empty());
  // The SRV names a host whose address is missing; asked for after the
  // resolve interval, which grows while nothing comes.
  EXPECT_TRUE(questions(b.poll(30)).empty());
  EXPECT_TRUE(asks_for(questions(b.poll(1010)), "kitchen.local", kTypeA));
  EXPECT_FALSE(asks_for(questions(b.poll(2500)), "kitchen.local", kTypeA));
  EXPECT_TRUE(asks_for(questions(b.poll(3010)), "kitchen.local", kTypeA));
  b.receive(response(s, "a"), 3100);
  auto ev = b.take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].what, Change::appeared);
}

TEST(MdnsBrowser, ChangesGoodbyesAndExpiryAreReported) {
  Browser b(kType);
  b.poll(0);
  Speaker s;
  b.receive(response(s), 0);
  b.take_events();
  s.txt = {"cn=1", "et=1"};
  s.port = 7001;
  b.receive(response(s, "st"), 100);
  auto ev = b.take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].what, Change::changed);
  EXPECT_EQ(ev[0].service.port, 7001);

  // A goodbye for the pointer removes it at once.
  b.receive(response(s, "p", 0), 200);
  ev = b.take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].what, Change::gone);
  EXPECT_TRUE(b.services().empty());

  // One with a short TTL goes when it runs out, not before.
  Speaker t;
  t.label = "BB22@Hall";
  b.receive(response(t, "psta", 3), 1000);
  b.take_events();
  b.poll(3990);
  EXPECT_TRUE(b.take_events().empty());
  EXPECT_LE(b.next_due(), 4000u);
  b.poll(4000);
  ev = b.take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].what, Change::gone);
  EXPECT_EQ(first_label(ev[0].service.instance), "BB22@Hall");
}

TEST(MdnsBrowser, RecordsAreRefreshedNearTheEndOfTheirTtl) {
  Browser b(kType);
  b.poll(0);
  Speaker s;
  b.receive(response(s, "psta", 100), 0);
  b.take_events();
  // Nothing before 80 % of the TTL, then once at each of 80, 85, 90 and 95 %.
  int refreshes = 0;
  for (uint64_t t = 1000; t < 100000; t += 500) {
    auto q = questions(b.poll(t));
    if (asks_for(q, s.name(), kTypeSrv)) {
      EXPECT_GE(t, 80000u);
      ++refreshes;
    }
  }
  EXPECT_EQ(refreshes, 4);
  // A fresh answer starts the TTL again: no departure.
  b.receive(response(s, "psta", 100), 96000);
  b.poll(101000);
  EXPECT_TRUE(b.take_events().empty());
}

TEST(MdnsBrowser, BrowseQueriesRepeatAtGrowingIntervalsWithKnownAnswers) {
  Browser b(kType);
  Speaker s;
  std::vector<uint64_t> sent;
  for (uint64_t t = 0; t <= 40000; t += 100) {
    if (t == 500) b.receive(response(s, "psta", 4500), t);
    for (const auto &q : b.poll(t)) {
      auto m = parse(q);
      ASSERT_TRUE(m);
      if (!asks_for(m->questions, kType, kTypePtr)) continue;
      sent.push_back(t);
      // After the answer, the query lists what is known.
      EXPECT_EQ(m->answer_count, t > 500 ? 1u : 0u);
      if (t > 500) {
        EXPECT_EQ(m->records[0].target, s.name());
      }
    }
  }
  EXPECT_EQ(sent, (std::vector<uint64_t>{0, 1000, 3000, 7000, 15000, 31000}));
}

TEST(MdnsBrowser, KnownAnswersLeaveOutRecordsPastHalfTheirTtl) {
  Browser b(kType);
  b.poll(0);
  Speaker s;
  b.receive(response(s, "psta", 20), 0);
  // The next browse query comes at 1 s (90 % left) and 3 s; jump past half.
  auto early = parse(b.poll(1000)[0]);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->answer_count, 1u);
  b.poll(3000);
  b.poll(7000);
  auto late = b.poll(15000); // 25 % left
  ASSERT_FALSE(late.empty());
  auto m = parse(late[0]);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->answer_count, 0u);
}

TEST(MdnsBrowser, QueriesOtherTypesAndBadDatagramsAreIgnored) {
  Browser b(kType);
  b.poll(0);
  Speaker s;
  // A query carrying the same records is not an answer.
  std::vector<uint8_t> q = response(s);
  q[2] = 0;
  q[3] = 0;
  b.receive(q, 0);
  // Another service type, and a datagram with a nonzero result code.
  Message other;
  other.flags = kFlagResponse;
  Record r = rec("_dacp._tcp.local", kTypePtr, 120);
  r.target = "x._dacp._tcp.local";
  other.records = {r};
  other.answer_count = 1;
  b.receive(build(other), 0);
  std::vector<uint8_t> bad = response(s);
  bad[3] |= 3;
  b.receive(bad, 0);
  b.receive(std::vector<uint8_t>(5, 0xFF), 0);
  EXPECT_TRUE(b.take_events().empty());
  EXPECT_TRUE(b.services().empty());
  EXPECT_TRUE(questions(b.poll(10)).empty());
}

TEST(MdnsBrowser, AFloodOfNamesFillsTheCacheOnlySoFar) {
  Browser b(kType);
  b.poll(0);
  for (int i = 0; i < 10000; i += 40) {
    Message m;
    m.flags = kFlagResponse;
    for (int k = i; k < i + 40; ++k) {
      Speaker s;
      s.label = "X" + std::to_string(k) + "@Flood";
      s.host = "h" + std::to_string(k) + ".local";
      for (char c : std::string("psta")) {
        auto one = parse(response(s, std::string(1, c)));
        m.records.push_back(one->records[0]);
      }
    }
    m.answer_count = m.records.size();
    std::vector<uint8_t> p = build(m);
    b.receive(p, 1);
  }
  EXPECT_LE(b.services().size(), kMaxInstances);
  EXPECT_GT(b.services().size(), 0u);
  size_t bytes = 0;
  for (const auto &q : b.poll(2))
    bytes += q.size();
  EXPECT_LT(bytes, 64u * 1024);
}

// The responder's announcement and goodbye, seen by a browser of that type.
TEST(MdnsBrowser, SeesTheResponderComeAndGo) {
  Responder r({"iTunes_Ctrl_0123456789ABCDEF", "_dacp._tcp.local", "zelcast-x.local", 3689, {"txtvers=1"}});
  Browser b("_dacp._tcp.local");
  b.poll(0);
  b.receive(r.announcement(0x0100007F), 5);
  auto ev = b.take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(first_label(ev[0].service.instance), "iTunes_Ctrl_0123456789ABCDEF");
  EXPECT_EQ(ev[0].service.port, 3689);
  b.receive(r.goodbye(0x0100007F), 10);
  ev = b.take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].what, Change::gone);
}

} // namespace
} // namespace zel::mdns
