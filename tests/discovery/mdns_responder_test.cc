// The remote-control responder: what it answers, what it leaves out because
// the querier knows it, legacy replies, and its announcement and goodbye.
#include "discovery/mdns_responder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "discovery/discovery.h"

namespace zel::mdns {
namespace {

// Each test makes its own responder, hands it query bytes and parses the reply back into a
// message, so the checks read decoded records instead of raw bytes. Queries are encoded with the
// library's own build() and replies decoded with parse(). An empty reply stands for silence, and
// the last argument of answer() selects the legacy form of the reply.
constexpr uint32_t kIp = 0x0100007F;

Responder responder() {
  return Responder(remote_service_record("0123456789ABCDEF", 3689));
}

// The known records go in as answers: answer_count covers all of them, which is how a querier
// lists what it already holds. It is read from m.records after the move, since known no longer
// holds them by then.
std::vector<uint8_t> query(std::vector<Question> qs, std::vector<Record> known = {}, uint16_t id = 0) {
  Message m;
  m.id = id;
  m.questions = std::move(qs);
  m.records = std::move(known);
  m.answer_count = m.records.size();
  return build(m);
}

// Gives the first record of the type, or null if there is none. The pointer reaches into
// m.records, so it is good only while m lives unchanged.
const Record *find(const Message &m, uint16_t type) {
  auto it = std::find_if(m.records.begin(), m.records.end(), [&](const Record &r) { return r.type == type; });
  return it == m.records.end() ? nullptr : &*it;
}

TEST(MdnsResponder, ABrowseGetsThePointerWithEverythingToResolveIt) {
  Responder r = responder();
  auto m = parse(r.answer(query({{"_dacp._tcp.local", kTypePtr, false}}), kIp, false));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is_response());
  // One record answers the question; the other three of the four come along outside the answer
  // count, sparing the querier further questions.
  EXPECT_EQ(m->answer_count, 1u);
  ASSERT_EQ(m->records.size(), 4u);
  EXPECT_EQ(m->records[0].target, "iTunes_Ctrl_0123456789ABCDEF._dacp._tcp.local");
  const Record *srv = find(*m, kTypeSrv), *txt = find(*m, kTypeTxt), *a = find(*m, kTypeA);
  ASSERT_TRUE(srv && txt && a);
  EXPECT_EQ(srv->port, 3689);
  EXPECT_EQ(srv->target, "zelcast-0123456789abcdef.local");
  EXPECT_EQ(a->name, srv->target);
  EXPECT_EQ(a->ipv4, kIp);
  EXPECT_NE(std::find(txt->txt.begin(), txt->txt.end(), "DbId=0123456789ABCDEF"), txt->txt.end());
}

TEST(MdnsResponder, AnswersOnlyWhatIsOursAndNotKnown) {
  Responder r = responder();
  const std::string instance = r.instance_name();
  struct Case {
    const char *what;
    std::vector<Question> qs;
    uint16_t answered; // 0: no reply
  };
  // Only the first record's type is compared, so the ANY row also fixes the order: SRV has to lead
  // that reply.
  const Case cases[] = {
      {"SRV", {{instance, kTypeSrv, false}}, kTypeSrv},
      {"TXT, any case", {{"ITUNES_ctrl_0123456789abcdef._DACP._tcp.local", kTypeTxt, false}}, kTypeTxt},
      {"A of our host", {{"zelcast-0123456789abcdef.local", kTypeA, false}}, kTypeA},
      {"ANY of the instance", {{instance, kTypeAny, false}}, kTypeSrv},
      {"another service", {{"_raop._tcp.local", kTypePtr, false}}, 0},
      {"another host", {{"other.local", kTypeA, false}}, 0},
  };
  for (const Case &c : cases) {
    auto reply = r.answer(query(c.qs), kIp, false);
    if (!c.answered) {
      EXPECT_TRUE(reply.empty()) << c.what;
      continue;
    }
    auto m = parse(reply);
    ASSERT_TRUE(m) << c.what;
    ASSERT_GE(m->answer_count, 1u) << c.what;
    EXPECT_EQ(m->records[0].type, c.answered) << c.what;
  }
  // A response is never answered.
  EXPECT_TRUE(r.answer(r.announcement(kIp), kIp, false).empty());
}

TEST(MdnsResponder, KnownAnswersWithHalfTheirTtlLeftAreNotRepeated) {
  Responder r = responder();
  Record known;
  known.name = "_dacp._tcp.local";
  known.type = kTypePtr;
  known.target = r.instance_name();
  // The limit is inclusive: a known pointer at exactly half the TTL silences the reply, and one
  // second less brings it back.
  known.ttl = kOtherTtl / 2;
  EXPECT_TRUE(r.answer(query({{"_dacp._tcp.local", kTypePtr, false}}, {known}), kIp, false).empty());
  known.ttl = kOtherTtl / 2 - 1;
  EXPECT_FALSE(r.answer(query({{"_dacp._tcp.local", kTypePtr, false}}, {known}), kIp, false).empty());
}

TEST(MdnsResponder, LegacyQueriersGetTheirIdQuestionAndShortTtls) {
  Responder r = responder();
  auto m = parse(r.answer(query({{r.instance_name(), kTypeSrv, false}}, {}, 0x4242), kIp, true));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 0x4242);
  ASSERT_EQ(m->questions.size(), 1u);
  for (const Record &rec : m->records) {
    EXPECT_LE(rec.ttl, kLegacyTtl);
    EXPECT_FALSE(rec.cache_flush);
  }
}

TEST(MdnsResponder, GoodbyeWithdrawsEveryRecord) {
  Responder r = responder();
  auto hello = parse(r.announcement(kIp));
  auto bye = parse(r.goodbye(kIp));
  ASSERT_TRUE(hello && bye);
  ASSERT_EQ(hello->records.size(), 4u);
  ASSERT_EQ(bye->records.size(), 4u);
  // Records are paired by index, so the goodbye must keep the announcement's order. The size
  // assertions above keep the index in range.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_GT(hello->records[i].ttl, 0u);
    EXPECT_EQ(bye->records[i].ttl, 0u);
    EXPECT_EQ(bye->records[i].name, hello->records[i].name);
  }
}

} // namespace
} // namespace zel::mdns
