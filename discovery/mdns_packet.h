// Multicast DNS messages: a bounded parser and a builder, bytes in and bytes
// out, with no sockets. Names are kept as presentation text: labels joined by
// '.', where a '.' or '\' inside a label is escaped with '\' (DNS-SD instance
// names may hold dots).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zel::mdns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePtr = 12;
inline constexpr uint16_t kTypeTxt = 16;
inline constexpr uint16_t kTypeSrv = 33;
inline constexpr uint16_t kTypeAny = 255;
inline constexpr uint16_t kClassIn = 1;
inline constexpr uint16_t kFlagResponse = 0x8400; // QR and AA
inline constexpr uint16_t kPort = 5353;

// Limits of the parser: a name of at most 255 bytes on the wire, at most 32
// compression pointers followed for one name, and at most this many records
// in one message (a packet can hold about 800 of the smallest records).
inline constexpr size_t kMaxNameBytes = 255;
inline constexpr int kMaxPointerHops = 32;
inline constexpr size_t kMaxRecords = 1024;
// A datagram we build stays below a common MTU.
inline constexpr size_t kMaxBuiltBytes = 1400;

struct Question {
  std::string name;
  uint16_t type = 0;
  bool unicast_response = false; // the QU bit
};

struct Record {
  std::string name;
  uint16_t type = 0;
  bool cache_flush = false;
  uint32_t ttl = 0;
  // Decoded data by type: PTR and SRV fill `target`, SRV `port`, A `ipv4`
  // (network byte order), TXT `txt` (one string per item).
  std::string target;
  uint16_t port = 0;
  uint32_t ipv4 = 0;
  std::vector<std::string> txt;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  // Answers, then authority and additional records; `answer_count` of them
  // came from the answer section.
  std::vector<Record> records;
  size_t answer_count = 0;

  bool is_response() const { return (flags & 0x8000) != 0; }
};

// Parses one datagram; nullopt when it is malformed, truncated or over the
// limits. Records of other types and classes are skipped.
std::optional<Message> parse(std::span<const uint8_t> bytes);

// Builds a datagram: `records` go to the answer section (first
// `answer_count` of them; the rest become additional records). Names are not
// compressed. Building stops before a record that would pass
// kMaxBuiltBytes, so the result always fits; `built_records` (if given)
// tells how many of `records` went in.
std::vector<uint8_t> build(const Message &message, size_t *built_records = nullptr);

// Case-insensitive comparison of names, as DNS compares them.
bool same_name(std::string_view a, std::string_view b);
// The first label of a name, unescaped ("My\.Speaker._raop._tcp.local" ->
// "My.Speaker"), and a label escaped for use in a name.
std::string first_label(std::string_view name);
std::string escape_label(std::string_view label);
// The name after the first label ("_raop._tcp.local" for an instance).
std::string_view parent_name(std::string_view name);

} // namespace zel::mdns
