// Multicast DNS messages: what the builder writes the parser reads back, and
// hostile datagrams (loops, truncation, huge counts, long names) are refused.
#include "discovery/mdns_packet.h"

#include <gtest/gtest.h>

namespace zel::mdns {
namespace {

// Feeds messages through the builder and the parser, and hands the parser datagrams put together
// byte by byte for faults in the wire format. The byte helpers nest, a record's data inside a
// record inside a header, so their offsets depend on each other. The data of the first such record
// starts at offset 31, and the pointer tests count on that.
Record make(std::string name, uint16_t type, uint32_t ttl) {
  Record r;
  r.name = std::move(name);
  r.type = type;
  r.ttl = ttl;
  return r;
}

Message sample_response() {
  Message m;
  m.flags = kFlagResponse;
  Record ptr = make("_raop._tcp.local", kTypePtr, 4500);
  // The escaped dot belongs to the first label, which therefore runs up to the dot after "@x".
  ptr.target = "0A1B@Living Room \\. ÄÖ@x._raop._tcp.local";
  Record srv = make(ptr.target, kTypeSrv, 120);
  srv.cache_flush = true;
  srv.target = "host-1.local";
  srv.port = 7000;
  Record txt = make(ptr.target, kTypeTxt, 4500);
  txt.txt = {"cn=0,1", "et=0,1", "pw=false"};
  Record a = make("host-1.local", kTypeA, 120);
  a.ipv4 = 0x0100007F;
  m.records = {ptr, srv, txt, a};
  m.answer_count = 1;
  return m;
}

TEST(MdnsPacket, WhatIsBuiltParsesBackWithEveryField) {
  Message in = sample_response();
  in.questions.push_back({"_raop._tcp.local", kTypePtr, true});
  auto out = parse(build(in));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->is_response());
  ASSERT_EQ(out->questions.size(), 1u);
  EXPECT_TRUE(out->questions[0].unicast_response);
  ASSERT_EQ(out->records.size(), 4u);
  EXPECT_EQ(out->answer_count, 1u);
  EXPECT_EQ(out->records[0].target, in.records[0].target);
  EXPECT_EQ(first_label(out->records[0].target), "0A1B@Living Room . ÄÖ@x");
  EXPECT_EQ(parent_name(out->records[0].target), "_raop._tcp.local");
  EXPECT_EQ(out->records[1].port, 7000);
  EXPECT_TRUE(out->records[1].cache_flush);
  EXPECT_EQ(out->records[1].ttl, 120u);
  EXPECT_EQ(out->records[2].txt, in.records[2].txt);
  EXPECT_EQ(out->records[3].ipv4, 0x0100007Fu);
}

TEST(MdnsPacket, EveryTruncationIsRefused) {
  std::vector<uint8_t> whole = build(sample_response());
  // Without this check, a message that never parses would let the loop below pass. A cut exactly
  // between two records is refused too, because the header still promises four.
  ASSERT_TRUE(parse(whole));
  for (size_t n = 0; n < whole.size(); ++n)
    EXPECT_FALSE(parse(std::span(whole).first(n))) << "prefix of " << n << " bytes";
}

// A header claiming `answers` records, followed by `body`.
std::vector<uint8_t> with_header(uint16_t answers, std::vector<uint8_t> body) {
  // Twelve bytes: id 0, flags 0x8400 (an authoritative response), no questions, the answer count
  // high byte first, and no authority or additional records.
  std::vector<uint8_t> p = {
      0, 0, 0x84, 0, 0, 0, static_cast<uint8_t>(answers >> 8), static_cast<uint8_t>(answers), 0, 0, 0, 0};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// A PTR record of "a.local" whose data is `rdata` (pointers may point into it).
std::vector<uint8_t> ptr_record(std::vector<uint8_t> rdata) {
  // The name takes 9 bytes and the type, class, TTL and length another 10, so after the 12-byte
  // header the data begins at 12 + 19 = 31. The length's high byte is fixed at 0, which limits
  // rdata to 255 bytes.
  std::vector<uint8_t> r = {
      1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1, 0, 0, 0, 10, 0, static_cast<uint8_t>(rdata.size())};
  r.insert(r.end(), rdata.begin(), rdata.end());
  return r;
}

TEST(MdnsPacket, CompressionPointersOnlyBackwardsAndBounded) {
  // Backwards to the record's name at offset 12: fine.
  auto ok = parse(with_header(1, ptr_record({3, 'x', 'y', 'z', 0xC0, 12})));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->records[0].target, "xyz.a.local");
  // A pointer to itself, one forwards, and two pointing at each other.
  EXPECT_FALSE(parse(with_header(1, ptr_record({0xC0, 31}))));
  EXPECT_FALSE(parse(with_header(1, ptr_record({0xC0, 40, 0}))));
  EXPECT_FALSE(parse(with_header(1, ptr_record({0xC0, 33, 0xC0, 31}))));
  // Reserved label types.
  EXPECT_FALSE(parse(with_header(1, ptr_record({0x40, 0}))));
}

// A first record whose data is a root label and then `hops - 1` pointers,
// each to the one before; a second record whose name points at the last:
// reading that name follows `hops` pointers.
std::vector<uint8_t> pointer_chain(int hops) {
  std::vector<uint8_t> rdata = {0};
  for (int i = 0; i < hops - 1; ++i) {
    rdata.push_back(0xC0);
    // Pointer i sits at offset 32 + 2 * i. The first leads to the root label at 31 and each later
    // one to its predecessor: with 3 hops, 34 leads to 32 and 32 to 31.
    rdata.push_back(static_cast<uint8_t>(i == 0 ? 31 : 32 + 2 * (i - 1)));
  }
  std::vector<uint8_t> p = with_header(2, ptr_record(rdata));
  // The second record's name is itself one of the hops. Its target fits one byte and lies inside
  // the chain only for hops from 2 to 113.
  p.insert(p.end(),
           {0xC0, static_cast<uint8_t>(32 + 2 * (hops - 2)), 0, 1, 0, 1, 0, 0, 0, 10, 0, 4, 1, 2, 3, 4});
  return p;
}

TEST(MdnsPacket, PointerChainsAreFollowedOnlySoFar) {
  auto longest = parse(pointer_chain(kMaxPointerHops));
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->records[1].name, "");
  EXPECT_FALSE(parse(pointer_chain(kMaxPointerHops + 1)));
}

TEST(MdnsPacket, CountsLargerThanTheDatagramAreRefused) {
  std::vector<uint8_t> one = build(sample_response());
  // The datagram holds four records in all, so even 5 answers cannot be read.
  for (uint16_t count : {uint16_t{5}, uint16_t{1000}, uint16_t{65535}}) {
    std::vector<uint8_t> p = one;
    p[6] = static_cast<uint8_t>(count >> 8);
    p[7] = static_cast<uint8_t>(count);
    EXPECT_FALSE(parse(p)) << count;
  }
}

TEST(MdnsPacket, NamesOverTheLimitAreRefusedAndNotBuilt) {
  std::vector<uint8_t> name;
  for (int i = 0; i < 5; ++i) {
    name.push_back(60);
    name.insert(name.end(), 60, 'n');
  }
  name.push_back(0); // 306 bytes on the wire
  std::vector<uint8_t> rec = name;
  rec.insert(rec.end(), {0, 1, 0, 1, 0, 0, 0, 10, 0, 4, 1, 2, 3, 4});
  EXPECT_FALSE(parse(with_header(1, rec)));

  Message m;
  m.flags = kFlagResponse;
  // A label of 64 bytes and an empty label are left out, and building goes on with the name
  // between them. The header must count the one record written, or the parse below would fail.
  m.records = {make(std::string(64, 'l') + ".local", kTypeA, 1), make("fine.local", kTypeA, 1),
               make("a..local", kTypeA, 1)};
  m.answer_count = 3;
  size_t built = 0;
  auto back = parse(build(m, &built));
  ASSERT_TRUE(back);
  EXPECT_EQ(built, 1u);
  ASSERT_EQ(back->records.size(), 1u);
  EXPECT_EQ(back->records[0].name, "fine.local");
}

TEST(MdnsPacket, BuildStopsBeforeTheSizeLimit) {
  Message m;
  m.flags = kFlagResponse;
  for (int i = 0; i < 200; ++i) {
    Record r = make("_raop._tcp.local", kTypePtr, 4500);
    r.target = "speaker-" + std::to_string(i) + "._raop._tcp.local";
    m.records.push_back(r);
  }
  m.answer_count = m.records.size();
  size_t built = 0;
  std::vector<uint8_t> p = build(m, &built);
  EXPECT_LE(p.size(), kMaxBuiltBytes);
  EXPECT_GT(built, 10u);
  EXPECT_LT(built, 200u);
  auto back = parse(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->records.size(), built);
}

TEST(MdnsPacket, NamesCompareWithoutCase) {
  EXPECT_TRUE(same_name("_RAOP._tcp.Local", "_raop._tcp.local"));
  EXPECT_FALSE(same_name("_raop._tcp.local", "_raop._udp.local"));
  EXPECT_EQ(escape_label("a.b\\c"), "a\\.b\\\\c");
  // Without the escape, the first label would end at "a".
  EXPECT_EQ(first_label(escape_label("a.b\\c") + ".local"), "a.b\\c");
}

} // namespace
} // namespace zel::mdns
