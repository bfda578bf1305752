// Feeds arbitrary bytes to the message parser, the header block parser and
// the framer that cuts a byte stream into messages. Besides memory safety it
// checks that a loaded message keeps its fields within their widths and the
// body limit, that serializing it and loading the result again reproduces
// the same bytes, and that the framer never holds more than one message may
// need and hands out only messages whose body is exactly the declared one.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "http/http_frame.h"
#include "http/http_msg.h"
#include "http/http_parser.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void check_fields(const zel_http_msg *m) {
  require(std::strlen(m->method) <= ZEL_HTTP_METHOD_WIDTH);
  require(std::strlen(m->uri) <= ZEL_HTTP_URI_WIDTH);
  require(std::strlen(m->status) <= ZEL_HTTP_STATUS_WIDTH);
  require(m->content_length <= ZEL_HTTP_MAX_CONTENT_LENGTH);
  const zel_http_header *h = zel_http_msg_get_header(m);
  for (uint32_t i = 0; i < zel_http_header_get_item_count(h); ++i) {
    require(std::strlen(zel_http_header_get_name_at(h, i)) <= ZEL_HTTP_HEADER_NAME_WIDTH);
    require(std::strlen(zel_http_header_get_value_at(h, i)) <= ZEL_HTTP_HEADER_VALUE_WIDTH);
  }
}

void load_and_round_trip(const char *protocol, const uint8_t *data, uint32_t size) {
  zel_http_msg *m = zel_http_msg_new();
  zel_http_msg *again = zel_http_msg_new();
  if (!m || !again) std::abort();
  zel_http_msg_set_protocol_identifier(m, protocol);
  zel_http_msg_set_protocol_identifier(again, protocol);
  if (zel_http_msg_load(m, data, size) == 0) {
    check_fields(m);
    const uint8_t *bytes = zel_http_msg_to_bytes(m);
    require(bytes != nullptr);
    uint32_t length = zel_http_msg_get_bytes_length(m);
    require(bytes[length] == 0);
    // Leading zeros of a version number are not written back, so a message
    // at the minimum size may shrink below it.
    uint32_t result = zel_http_msg_load(again, bytes, length);
    require(result == 0 || length < 14);
    if (result == 0) {
      const uint8_t *second = zel_http_msg_to_bytes(again);
      require(second && zel_http_msg_get_bytes_length(again) == length &&
              std::memcmp(second, bytes, length) == 0);
    }
  }
  zel_http_msg_release(again);
  zel_http_msg_release(m);
}

// Feeds the bytes to a framer in pieces whose sizes come from the bytes
// themselves, taking every message that becomes whole.
void frame_stream(const uint8_t *data, size_t size, zel::FrameLimits limits) {
  zel::MessageFramer framer(limits);
  zel_http_msg *m = zel_http_msg_new();
  if (!m) std::abort();
  const size_t most = size_t{limits.max_header_bytes} + limits.max_body_bytes;
  size_t at = 0;
  while (at < size) {
    uint32_t piece = 1u + data[at] % 97u;
    std::span<uint8_t> room = framer.room(piece);
    // While the first message is incomplete there is always room for it.
    require(!room.empty());
    size_t n = std::min(room.size(), size - at);
    if (n) std::memcpy(room.data(), data + at, n);
    framer.commit(n);
    at += n;
    require(framer.pending().size() <= most);
    for (;;) {
      zel::MessageFramer::Take taken = framer.take(m);
      if (taken == zel::MessageFramer::Take::incomplete) break;
      if (taken == zel::MessageFramer::Take::malformed) {
        require(framer.pending().empty());
        continue;
      }
      check_fields(m);
      uint32_t declared = zel_http_msg_get_content_length(m);
      require(declared <= limits.max_body_bytes);
      uint32_t got = zel_http_content_get_size(zel_http_msg_get_content(m));
      require(got == declared);
    }
  }
  zel_http_msg_release(m);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > ZEL_HTTP_MAX_CONTENT_LENGTH * 2) return 0;
  auto length = static_cast<uint32_t>(size);
  load_and_round_trip("RTSP", data, length);
  load_and_round_trip("HTTP", data, length);

  zel_http_header *header = zel_http_header_new();
  if (!header) std::abort();
  uint32_t end = zel_http_header_load_bytes(header, data, length);
  require(end < length || (end == 0 && length == 0));
  if (end) require(data[end] == '\n' && data[end - 1] == '\r');
  zel_http_header_release(header);

  frame_stream(data, size, {512, 256});
  frame_stream(data, size, zel::kDefaultFrameLimits);
  return 0;
}
