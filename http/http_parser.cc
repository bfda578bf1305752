// The strict parser of received HTTP/RTSP messages: start line, header block
// and body of one buffer into a zel_http_msg, plus the header lookup by name
// and the HTTP character classes.
#include "http/http_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "runtime/dlist.h"

namespace {

constexpr uint8_t kCR = '\r';
constexpr uint8_t kLF = '\n';

constexpr std::array<bool, 256> make_tspecials() {
  std::array<bool, 256> t{};
  for (uint8_t c : std::to_array<uint8_t>(
           {'\t', ' ', '"', '(', ')', ',', '/', ':', ';', '<', '=', '>', '?', '@', '[', '\\', ']', '{', '}'}))
    t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kTspecials = make_tspecials();

bool is_token(uint8_t c) {
  return is_char(c) && !is_ctl(c) && !is_tspecial(c);
}

uint8_t lower(uint8_t c) {
  return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
}

// A read position over the received bytes; every step checks the end, so the
// parser never reads past the given length.
struct Cursor {
  std::span<const uint8_t> bytes;
  size_t pos = 0;

  bool at_end() const { return pos >= bytes.size(); }
  bool peek_is(uint8_t c) const { return !at_end() && bytes[pos] == c; }
  bool take(uint8_t c) {
    if (!peek_is(c)) return false;
    ++pos;
    return true;
  }
  bool take(const char *text) {
    size_t n = std::strlen(text);
    if (bytes.size() - pos < n || std::memcmp(bytes.data() + pos, text, n) != 0) return false;
    pos += n;
    return true;
  }
  // Advances over the longest run of bytes for which pred holds; returns its length.
  template <class P> size_t take_run(P pred) {
    size_t start = pos;
    while (!at_end() && pred(bytes[pos]))
      ++pos;
    return pos - start;
  }
  const char *text_at(size_t at) const { return reinterpret_cast<const char *>(bytes.data() + at); }
  bool take_crlf() { return take(kCR) && take(kLF); }
};

// Reads a run of decimal digits, saturating at INT32_MAX so that long runs
// neither overflow nor wrap into a plausible value.
int32_t take_number(Cursor &c, size_t &digits) {
  int64_t value = 0;
  size_t start = c.pos;
  while (!c.at_end() && is_digit(c.bytes[c.pos])) {
    value = value * 10 + (c.bytes[c.pos] - '0');
    if (value > INT32_MAX) value = INT32_MAX;
    ++c.pos;
  }
  digits = c.pos - start;
  return static_cast<int32_t>(value);
}

// "P/<major>.<minor>", both with at least one digit.
bool take_version(Cursor &c, const char *protocol, int32_t &major, int32_t &minor) {
  size_t digits = 0;
  if (!c.take(protocol) || !c.take('/')) return false;
  major = take_number(c, digits);
  if (!digits || !c.take('.')) return false;
  minor = take_number(c, digits);
  return digits != 0;
}

// "P/M.m CODE TEXT\r\n". The code may have no digits (then 0); the text runs
// to the first control byte.
bool take_status_line(Cursor &c, zel_http_msg *msg) {
  int32_t major = 0, minor = 0;
  size_t digits = 0;
  if (!take_version(c, msg->protocol_identifier, major, minor) || !c.take(' ')) return false;
  int32_t code = take_number(c, digits);
  if (!c.take(' ')) return false;
  msg->status[0] = '\0';
  size_t text = c.pos;
  size_t text_length = c.take_run([](uint8_t b) { return !is_ctl(b); });
  if (!c.take_crlf()) return false;
  zel::copy_text(msg->status, ZEL_HTTP_STATUS_WIDTH, c.text_at(text), text_length);
  msg->major_version = major;
  msg->minor_version = minor;
  msg->status_code = code;
  msg->type = HTTP_RESPONSE;
  return true;
}

// "METHOD URI P/M.m\r\n".
bool take_request_line(Cursor &c, zel_http_msg *msg) {
  msg->method[0] = '\0';
  size_t method = c.pos;
  size_t method_length = c.take_run(is_token);
  if (!method_length || !c.take(' ')) return false;
  zel::copy_text(msg->method, ZEL_HTTP_METHOD_WIDTH, c.text_at(method), method_length);
  msg->uri[0] = '\0';
  size_t uri = c.pos;
  size_t uri_length = c.take_run([](uint8_t b) { return !is_ctl(b) && b != ' '; });
  if (!uri_length || !c.take(' ')) return false;
  zel::copy_text(msg->uri, ZEL_HTTP_URI_WIDTH, c.text_at(uri), uri_length);
  if (!take_version(c, msg->protocol_identifier, msg->major_version, msg->minor_version) || !c.take_crlf())
    return false;
  msg->type = HTTP_REQUEST;
  return true;
}

enum class Block { complete, malformed, no_memory, too_large };

// The header block parser proper; `end` receives the offset of the LF that
// ends the blank line.
Block load_header_block(zel_http_header *header, std::span<const uint8_t> bytes, size_t &end) {
  dlist_remove_all(header->items);
  Cursor c{bytes};
  for (;;) {
    if (c.at_end()) return Block::malformed;
    if (c.take(kCR)) {
      if (!c.peek_is(kLF)) return Block::malformed;
      end = c.pos;
      return Block::complete;
    }
    size_t name = c.pos;
    size_t name_length = c.take_run(is_token);
    // Also refuses continuation lines and lines starting with any non-token.
    if (!name_length || !c.take(':') || !c.take(' ')) return Block::malformed;
    size_t value = c.pos;
    size_t value_length = c.take_run([](uint8_t b) { return b != kCR; });
    if (!c.take_crlf()) return Block::malformed;
    if (dlist_get_count(header->items) >= ZEL_HTTP_MAX_HEADER_ITEMS) return Block::too_large;
    if (zel::header_append(header, c.text_at(name), name_length, c.text_at(value), value_length) != 0)
      return Block::no_memory;
  }
}

// "Content-Length" read as a signed decimal the way atoi does (leading white
// space and a sign accepted, stops at the first non-digit, no number is 0).
// Gives -1 for a negative number and saturates large ones, so that the caller
// can compare with the body limit without any overflow.
int64_t declared_length(const zel_http_header *header) {
  const char *text = zel_http_header_get_value_by(header, "Content-Length");
  if (!text) return 0;
  auto space = [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); };
  while (space(*text))
    ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text)
    value = std::min<int64_t>(value * 10 + (*text - '0'), int64_t{UINT32_MAX} + 1);
  return negative && value ? -1 : value;
}

// Puts a fresh header list in the message; when none can be made the old list
// is emptied instead, so the message never holds a stale or missing list.
bool renew_header(zel_http_msg *msg) {
  zel_http_header *fresh = zel_http_header_new();
  if (!fresh) {
    dlist_remove_all(msg->header->items);
    return false;
  }
  zel_http_header_release(msg->header);
  msg->header = fresh;
  return true;
}

// Replaces the content with a copy of the body; on failure the message keeps
// an emptied content.
bool renew_content(zel_http_msg *msg, std::span<const uint8_t> body) {
  zel_http_content *fresh = zel_http_content_new_data(body.data(), static_cast<uint32_t>(body.size()));
  if (!fresh) {
    zel_http_content_set_data(msg->content, nullptr, 0);
    return false;
  }
  zel_http_content_release(msg->content);
  msg->content = fresh;
  return true;
}

uint32_t load(zel_http_msg *msg, std::span<const uint8_t> bytes) {
  msg->content_length = 0;
  if (bytes.size() < 14) return ZEL_HTTP_LOAD_MALFORMED;
  Cursor c{bytes};
  if (!take_status_line(c, msg)) {
    c.pos = 0;
    if (!take_request_line(c, msg)) return ZEL_HTTP_LOAD_MALFORMED;
  }
  if (!renew_header(msg)) return ZEL_HTTP_LOAD_NO_MEMORY;
  size_t end = 0;
  switch (load_header_block(msg->header, bytes.subspan(c.pos), end)) {
  case Block::complete: break;
  case Block::malformed: return ZEL_HTTP_LOAD_MALFORMED;
  case Block::no_memory:
  case Block::too_large: return ZEL_HTTP_LOAD_NO_MEMORY;
  }
  std::span<const uint8_t> body = bytes.subspan(c.pos + end + 1);
  int64_t declared = declared_length(msg->header);
  if (declared < 0) return ZEL_HTTP_LOAD_MALFORMED;
  if (declared > ZEL_HTTP_MAX_CONTENT_LENGTH || body.size() > ZEL_HTTP_MAX_CONTENT_LENGTH)
    return ZEL_HTTP_LOAD_NO_MEMORY;
  if (body.empty()) {
    msg->content_length = static_cast<uint32_t>(declared);
    return ZEL_HTTP_LOAD_OK;
  }
  if (!renew_content(msg, body)) return ZEL_HTTP_LOAD_NO_MEMORY;
  msg->content_length = declared ? static_cast<uint32_t>(declared) : static_cast<uint32_t>(body.size());
  return ZEL_HTTP_LOAD_OK;
}

} // namespace

extern "C" uint32_t zel_http_msg_load(zel_http_msg *msg, const void *bytes, uint32_t length) noexcept {
  if (!msg || !bytes) return ZEL_HTTP_LOAD_MALFORMED;
  return load(msg, {static_cast<const uint8_t *>(bytes), length});
}

extern "C" uint32_t zel_http_header_load_bytes(zel_http_header *header, const void *bytes,
                                               uint32_t length) noexcept {
  if (!header) return 0;
  if (!bytes) length = 0;
  size_t end = 0;
  if (load_header_block(header, {static_cast<const uint8_t *>(bytes), length}, end) != Block::complete)
    return 0;
  return static_cast<uint32_t>(end);
}

extern "C" const char *zel_http_header_get_value_by(const zel_http_header *header,
                                                    const char *name) noexcept {
  if (!header || !name) return nullptr;
  // Names compare on their first 127 characters, ignoring ASCII case.
  constexpr size_t kCompared = 127;
  struct Search {
    const char *name;
    const char *found = nullptr;
  } search{name};
  auto match = [](void *arg, void *data) -> int32_t {
    auto *s = static_cast<Search *>(arg);
    const auto *item = static_cast<const zel_http_header_item *>(data);
    for (size_t i = 0; i < kCompared; ++i) {
      uint8_t a = static_cast<uint8_t>(s->name[i]), b = static_cast<uint8_t>(item->name[i]);
      if (lower(a) != lower(b)) return 0;
      if (a == 0) break;
    }
    s->found = item->value;
    return ZEL_DLIST_STOP;
  };
  dlist_foreach(header->items, match, &search);
  return search.found;
}

extern "C" bool is_char(uint8_t c) noexcept {
  return c <= 127;
}
extern "C" bool is_ctl(uint8_t c) noexcept {
  return c <= 31 || c == 127;
}
extern "C" bool is_tspecial(uint8_t c) noexcept {
  return kTspecials[c];
}
extern "C" bool is_digit(uint8_t c) noexcept {
  return c >= '0' && c <= '9';
}
extern "C" bool tolower_compare(uint8_t a, uint8_t b) noexcept {
  return lower(a) == lower(b);
}
