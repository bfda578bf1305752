// Multicast DNS message parsing and building. The parser reads only inside
// the datagram, follows compression pointers only backwards and a bounded
// number of times, and refuses counts that the datagram cannot hold.
#include "discovery/mdns_packet.h"

#include <algorithm>

namespace zel::mdns {
namespace {

// Converts between multicast DNS datagrams and the Message structure. parse walks the bytes with a
// Reader, keeps the records of the types the program uses and steps over the rest; build writes
// the same layout back, with names uncompressed. In between, names are dotted text in which a
// backslash protects a dot or backslash inside a label. The name helpers at the end follow that
// same escaping, so names from parse can be compared, split and passed to build.
constexpr size_t kHeaderBytes = 12;
constexpr size_t kMaxLabelBytes = 63;

// A cursor over the datagram, reading numbers in network byte order. After a failed read the
// position may have moved part of the way (u32 can consume its first half), so callers give up on
// the message.
class Reader {
public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool u8(uint8_t &v) {
    if (at_ + 1 > b_.size()) return false;
    v = b_[at_++];
    return true;
  }
  bool u16(uint16_t &v) {
    if (at_ + 2 > b_.size()) return false;
    v = static_cast<uint16_t>(b_[at_] << 8 | b_[at_ + 1]);
    at_ += 2;
    return true;
  }
  bool u32(uint32_t &v) {
    uint16_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    v = static_cast<uint32_t>(hi) << 16 | lo;
    return true;
  }
  bool name(std::string &out) { return read_name(at_, out, &at_); }
  // Reads a name starting at `pos`; `end` receives where the name's bytes
  // end in the message (after the first pointer, if any).
  bool read_name(size_t pos, std::string &out, size_t *end) const;
  size_t at() const { return at_; }
  // Does not check the position; parse_record tests the record's length against the datagram
  // before it seeks.
  void seek(size_t p) { at_ = p; }
  size_t size() const { return b_.size(); }
  std::span<const uint8_t> bytes() const { return b_; }

private:
  std::span<const uint8_t> b_;
  size_t at_ = 0;
};

// Escapes dots and backslashes so that label borders stay recognisable: the single label "a.b"
// becomes "a\.b".
void append_label(std::string &out, std::span<const uint8_t> label) {
  if (!out.empty()) out += '.';
  for (uint8_t c : label) {
    if (c == '.' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
}

bool Reader::read_name(size_t pos, std::string &out, size_t *end) const {
  out.clear();
  // Counts the name's length as if it were uncompressed, so pointers cannot stretch a short
  // datagram into a name beyond kMaxNameBytes.
  size_t wire = 1; // the root label
  int hops = 0;
  bool jumped = false;
  while (true) {
    if (pos >= b_.size()) return false;
    uint8_t len = b_[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 2 > b_.size()) return false;
      // The lower 14 bits are an offset from the start of the message: the bytes C0 0C point to
      // offset 12, just after the header.
      size_t target = static_cast<size_t>(len & 0x3F) << 8 | b_[pos + 1];
      // Only backwards, and only so often: no loop can form.
      if (target >= pos || ++hops > kMaxPointerHops) return false;
      // Only the first pointer fixes the end, as the bytes read after it belong to another place.
      // A 3-byte label at 40 followed by a pointer at 44 ends at 46.
      if (!jumped) *end = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if (len & 0xC0) return false; // reserved label types
    if (len == 0) {
      if (!jumped) *end = pos + 1;
      return true;
    }
    wire += 1 + len;
    if (wire > kMaxNameBytes || pos + 1 + len > b_.size()) return false;
    append_label(out, b_.subspan(pos + 1, len));
    pos += 1 + len;
  }
}

// Splits TXT data into its length-prefixed strings and drops empty ones: the bytes 03 "a=1" 00
// give the single item "a=1".
bool parse_txt(std::span<const uint8_t> data, std::vector<std::string> &items) {
  size_t at = 0;
  while (at < data.size()) {
    size_t len = data[at];
    if (at + 1 + len > data.size()) return false;
    if (len > 0) items.emplace_back(reinterpret_cast<const char *>(data.data() + at + 1), len);
    at += 1 + len;
  }
  return true;
}

// Decodes the data of a record of a type we use; false when it is malformed.
bool parse_rdata(const Reader &r, size_t start, size_t len, Record &rec) {
  auto data = r.bytes().subspan(start, len);
  size_t end = 0;
  switch (rec.type) {
  case kTypeA:
    if (len != 4) return false;
    rec.ipv4 = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
               static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    return true;
  // The name is read from the whole message because compression pointers lead outside the record's
  // data; the check on `end` keeps the name's own bytes inside it.
  case kTypePtr: return r.read_name(start, rec.target, &end) && end <= start + len;
  case kTypeSrv:
    // Two bytes each for priority, weight and port, plus at least one for the name. Priority and
    // weight are not kept.
    if (len < 7) return false;
    rec.port = static_cast<uint16_t>(data[4] << 8 | data[5]);
    return r.read_name(start + 6, rec.target, &end) && end <= start + len;
  case kTypeTxt: return parse_txt(data, rec.txt);
  default: return true;
  }
}

bool wanted_type(uint16_t t) {
  return t == kTypeA || t == kTypePtr || t == kTypeSrv || t == kTypeTxt;
}

// Reads one resource record; `keep` is false for records we skip.
bool parse_record(Reader &r, Record &rec, bool &keep) {
  uint16_t klass = 0, len = 0;
  if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(klass) || !r.u32(rec.ttl) || !r.u16(len)) return false;
  if (r.at() + len > r.size()) return false;
  // The top bit of the class is the cache-flush flag in multicast DNS, so it is masked off before
  // the class is compared.
  rec.cache_flush = (klass & 0x8000) != 0;
  keep = (klass & 0x7FFF) == kClassIn && wanted_type(rec.type);
  size_t start = r.at();
  // Moves on to the next record before the data is decoded, so the position does not depend on
  // what the data holds. parse_rdata works from `start` instead.
  r.seek(start + len);
  return !keep || parse_rdata(r, start, len, rec);
}

} // namespace

std::optional<Message> parse(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  Message m;
  uint16_t counts[4] = {};
  if (!r.u16(m.id) || !r.u16(m.flags)) return std::nullopt;
  for (uint16_t &c : counts)
    if (!r.u16(c)) return std::nullopt;
  // Every question takes at least 5 bytes and every record 11: a count the
  // datagram cannot hold is refused before anything is reserved.
  size_t records = size_t{counts[1]} + counts[2] + counts[3];
  // One question and two records need at least 12 + 5 + 22 = 39 bytes.
  if (kHeaderBytes + size_t{counts[0]} * 5 + records * 11 > bytes.size() || counts[0] + records > kMaxRecords)
    return std::nullopt;
  for (uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    uint16_t klass = 0;
    if (!r.name(q.name) || !r.u16(q.type) || !r.u16(klass)) return std::nullopt;
    q.unicast_response = (klass & 0x8000) != 0;
    // Questions of other classes are read, to keep the position right, but not stored.
    if ((klass & 0x7FFF) == kClassIn || (klass & 0x7FFF) == kTypeAny) m.questions.push_back(std::move(q));
  }
  for (size_t i = 0; i < records; ++i) {
    Record rec;
    bool keep = false;
    if (!parse_record(r, rec, keep)) return std::nullopt;
    if (!keep) continue;
    m.records.push_back(std::move(rec));
    // Counts the answers that were kept, not those in the header: three answers with one skipped
    // give 2. Records of the later sections follow them in the same list.
    if (i < counts[1]) m.answer_count = m.records.size();
  }
  return m;
}

namespace {

void put16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t> &out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

// Appends a name in wire form; false when a label is empty or too long.
bool put_name(std::vector<uint8_t> &out, std::string_view name) {
  size_t start = out.size();
  std::string label;
  auto flush = [&] {
    // An empty label must be refused, since its zero length byte would end the name early. So
    // "a..b" fails.
    if (label.empty() || label.size() > kMaxLabelBytes) return false;
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    label.clear();
    return true;
  };
  for (size_t i = 0; i < name.size(); ++i) {
    // Undoes the escaping: the character after a backslash is taken literally, even a dot.
    if (name[i] == '\\' && i + 1 < name.size()) {
      label += name[++i];
    } else if (name[i] == '.') {
      if (!flush()) return false;
    } else {
      label += name[i];
    }
  }
  // A trailing dot leaves no label to flush and is accepted; an empty name becomes just the root
  // byte.
  if (!label.empty() && !flush()) return false;
  out.push_back(0);
  return out.size() - start <= kMaxNameBytes;
}

bool put_rdata(std::vector<uint8_t> &out, const Record &rec) {
  // Reserves the length field, which is filled in once the data's size is known. On failure the
  // partial bytes stay in `out`, and build cuts them off.
  size_t len_at = out.size();
  put16(out, 0);
  switch (rec.type) {
  case kTypeA:
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<uint8_t>(rec.ipv4 >> (8 * i)));
    break;
  case kTypePtr:
    if (!put_name(out, rec.target)) return false;
    break;
  case kTypeSrv:
    put32(out, 0); // priority and weight
    put16(out, rec.port);
    if (!put_name(out, rec.target)) return false;
    break;
  case kTypeTxt:
    if (rec.txt.empty()) out.push_back(0); // an empty TXT holds one empty string
    for (const std::string &s : rec.txt) {
      if (s.size() > 255) return false;
      out.push_back(static_cast<uint8_t>(s.size()));
      out.insert(out.end(), s.begin(), s.end());
    }
    break;
  default: return false;
  }
  size_t len = out.size() - len_at - 2;
  out[len_at] = static_cast<uint8_t>(len >> 8);
  out[len_at + 1] = static_cast<uint8_t>(len);
  return true;
}

bool put_record(std::vector<uint8_t> &out, const Record &rec) {
  if (!put_name(out, rec.name)) return false;
  put16(out, rec.type);
  put16(out, static_cast<uint16_t>(kClassIn | (rec.cache_flush ? 0x8000 : 0)));
  put32(out, rec.ttl);
  return put_rdata(out, rec);
}

} // namespace

// Leaves out questions and records that cannot be encoded, and stops at the first record that
// would exceed kMaxBuiltBytes. `built_records`, if given, receives the number of records written.
std::vector<uint8_t> build(const Message &message, size_t *built_records) {
  std::vector<uint8_t> out;
  put16(out, message.id);
  put16(out, message.flags);
  put32(out, 0); // question and answer counts, filled in below
  put32(out, 0);
  uint16_t questions = 0, answers = 0, additional = 0;
  for (const Question &q : message.questions) {
    size_t mark = out.size();
    if (!put_name(out, q.name)) {
      out.resize(mark);
      continue;
    }
    put16(out, q.type);
    put16(out, static_cast<uint16_t>(kClassIn | (q.unicast_response ? 0x8000 : 0)));
    ++questions;
  }
  size_t built = 0;
  for (size_t i = 0; i < message.records.size(); ++i) {
    // Remembers where the record starts, so a failed or oversized one can be removed without a
    // trace.
    size_t mark = out.size();
    if (!put_record(out, message.records[i])) {
      out.resize(mark);
      continue;
    }
    if (out.size() > kMaxBuiltBytes) {
      out.resize(mark);
      break;
    }
    ++built;
    // Uses the index in the message rather than the number written, so a skipped answer does not
    // push an additional record into the answer section.
    ++(i < message.answer_count ? answers : additional);
  }
  auto set16 = [&](size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v >> 8);
    out[at + 1] = static_cast<uint8_t>(v);
  };
  // The counts can be set only now that skipped entries are known. Offset 8, the authority count,
  // stays zero.
  set16(4, questions);
  set16(6, answers);
  set16(10, additional);
  if (built_records) *built_records = built;
  return out;
}

// Folds only ASCII letters, as DNS does; other bytes, such as those of UTF-8 text, must match
// exactly. Both names need the same escaping.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string first_label(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 1 < name.size()) {
      out += name[++i];
    } else if (name[i] == '.') {
      break;
    } else {
      out += name[i];
    }
  }
  return out;
}

std::string escape_label(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (c == '.' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Returns what follows the first unescaped dot, still escaped, or nothing for a single label. The
// result points into `name`, so it is valid only as long as that text is.
std::string_view parent_name(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\') {
      ++i;
    } else if (name[i] == '.') {
      return name.substr(i + 1);
    }
  }
  return {};
}

} // namespace zel::mdns
