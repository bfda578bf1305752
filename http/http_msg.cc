// The HTTP/RTSP message model: messages, their ordered header items and their
// bodies, and the serialization of a message into the bytes sent on the wire.
#include "http/http_msg.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/dlist.h"
#include "runtime/memory.h"
#include "runtime/ref.h"

namespace zel {

// Copies at most `width` bytes and then writes the ending zero at field[n], so `field` must hold
// width + 1 bytes. Longer text is cut without any sign to the caller: with width 4, "HTTPS" is
// stored as "HTTP" with the zero at index 4.
void copy_text(char *field, uint32_t width, const char *text, size_t length) noexcept {
  size_t n = length < width ? length : width;
  // An empty piece may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (n) std::memcpy(field, text, n);
  field[n] = '\0';
}

// For zero-terminated text. Null gives an empty field, and strnlen looks at no more than `width`
// bytes, so a very long string costs no full scan.
void copy_text(char *field, uint32_t width, const char *text) noexcept {
  if (!text) {
    field[0] = '\0';
    return;
  }
  copy_text(field, width, text, strnlen(text, width));
}

// Takes lengths rather than zero-terminated strings, so name and value can be slices of a larger
// buffer. It looks for no earlier item of the same name: duplicates stay, in the order they were
// added. Returns 0, or 1 when out of memory or when the list refuses the item.
uint32_t header_append(zel_http_header *header, const char *name, size_t name_length, const char *value,
                       size_t value_length) noexcept {
  auto *item = static_cast<zel_http_header_item *>(zel_malloc(sizeof(zel_http_header_item)));
  if (!item) return 1;
  copy_text(item->name, ZEL_HTTP_HEADER_NAME_WIDTH, name, name_length);
  copy_text(item->value, ZEL_HTTP_HEADER_VALUE_WIDTH, value, value_length);
  // The list owns the item only once the add succeeds; until then it has to be freed here.
  if (dlist_add_tail(header->items, item) != ZEL_DLIST_OK) {
    zel_free(item);
    return 1;
  }
  return 0;
}

} // namespace zel

namespace {

using zel::copy_text;

// Given to the item list as its release function. One free is enough because name and value are
// arrays inside the item, not separate allocations.
int32_t free_item(void *item, void *) {
  zel_free(item);
  return 0;
}

// Calls f(item) for every header item in list order.
template <class F> void for_each_item(const zel_http_header *header, F &&f) {
  // The list takes a plain function pointer, so the lambda captures nothing and `f` travels
  // through the `arg` pointer. Pass a temporary callable: for a named one F would become a
  // reference type, and `F *` would not compile.
  auto visit = [](void *arg, void *data) -> int32_t {
    (*static_cast<F *>(arg))(*static_cast<const zel_http_header_item *>(data));
    return 0;
  };
  dlist_foreach(header->items, visit, &f);
}

// Writes formatted text into a buffer whose size was measured beforehand by a
// Writer without buffer, so every line lands whole.
struct Writer {
  // Null means measuring: print then only counts.
  char *out = nullptr;
  size_t capacity = 0; // bytes available at out, trailing zero included
  size_t length = 0;   // bytes written (or measured) so far

  // vsnprintf returns the length the whole text needs even when it writes less or nothing, so
  // `length` grows alike in both passes. The message must not change between them, or the second
  // pass could outgrow the measured capacity.
  void print(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    char *at = out ? out + length : nullptr;
    int n = std::vsnprintf(at, out ? capacity - length : 0, fmt, ap);
    va_end(ap);
    if (n > 0) length += static_cast<size_t>(n);
  }
};

// Writes each header item as a "Name: value" line, then the blank line that
// ends the header block.
void write_header_block(const zel_http_header *header, Writer &w) {
  for_each_item(header,
                [&w](const zel_http_header_item &item) { w.print("%s: %s\r\n", item.name, item.value); });
  w.print("\r\n");
}

// Every type other than HTTP_REQUEST is written as a status line, for example "RTSP/1.0 200 OK".
// The unset type 0 never gets here, since zel_http_msg_to_bytes turns it away first.
void write_start_line(const zel_http_msg *msg, Writer &w) {
  if (msg->type == HTTP_REQUEST)
    w.print("%s %s %s/%d.%d\r\n", msg->method, msg->uri, msg->protocol_identifier, msg->major_version,
            msg->minor_version);
  else
    w.print("%s/%d.%d %d %s\r\n", msg->protocol_identifier, msg->major_version, msg->minor_version,
            msg->status_code, msg->status);
}

// Resets pointer and length together, so a serialization that fails afterwards reports length 0
// and not that of the old bytes.
void free_bytes(zel_http_msg *msg) {
  zel_free(msg->bytes);
  msg->bytes = nullptr;
  msg->bytes_length = 0;
}

// Buffers are sized in 32 bits plus a trailing zero byte; larger totals are
// refused instead of wrapping.
bool fits(uint64_t total) {
  // Strictly less, because callers allocate total + 1: 4294967294 still gives a valid 32-bit size,
  // while 4294967295 would wrap to 0.
  return total < UINT32_MAX;
}

} // namespace

// ---- Message ----------------------------------------------------------------

extern "C" zel_http_msg *zel_http_msg_new(void) noexcept {
  // Both parts are made before the message and held by Ref until it exists; release() below then
  // hands their single references over to it.
  zel::Ref<zel_http_header> header = zel::Ref<zel_http_header>::adopt(zel_http_header_new());
  zel::Ref<zel_http_content> content = zel::Ref<zel_http_content>::adopt(zel_http_content_new());
  if (!header || !content) return nullptr;
  // Zeroed memory leaves the type at 0, so the message cannot be serialized until a type is set.
  auto *msg = static_cast<zel_http_msg *>(zel::zel_calloc(sizeof(zel_http_msg)));
  if (!msg) return nullptr;
  msg->ref_count = 1;
  copy_text(msg->protocol_identifier, ZEL_HTTP_PROTOCOL_WIDTH, "HTTP");
  msg->header = header.release();
  msg->content = content.release();
  return msg;
}

// Adds a reference and returns the same pointer; nothing is copied, so a change made through one
// holder shows for all.
extern "C" zel_http_msg *zel_http_msg_clone(zel_http_msg *msg) noexcept {
  if (msg) zel::ref_acquire(msg->ref_count);
  return msg;
}

// Only the last holder gets past the drop. Header and content have counts of their own, so either
// outlives the message if someone cloned it.
extern "C" void zel_http_msg_release(zel_http_msg *msg) noexcept {
  if (!msg || !zel::ref_drop(msg->ref_count)) return;
  zel_http_header_release(msg->header);
  zel_http_content_release(msg->content);
  zel_free(msg->bytes);
  zel_free(msg);
}

extern "C" void zel_http_msg_set_protocol_identifier(zel_http_msg *msg, const char *protocol) noexcept {
  if (msg) copy_text(msg->protocol_identifier, ZEL_HTTP_PROTOCOL_WIDTH, protocol);
}

extern "C" void zel_http_msg_set_type(zel_http_msg *msg, int32_t type) noexcept {
  if (msg) msg->type = type;
}

extern "C" int32_t zel_http_msg_get_type(const zel_http_msg *msg) noexcept {
  return msg ? msg->type : 0;
}

extern "C" void zel_http_msg_set_ip(zel_http_msg *msg, const char *ip) noexcept {
  if (msg) copy_text(msg->ip, ZEL_HTTP_IP_WIDTH, ip);
}

// Points into the message itself: valid while the message lives, and its text changes with the
// next zel_http_msg_set_ip.
extern "C" const char *zel_http_msg_get_ip(const zel_http_msg *msg) noexcept {
  return msg ? msg->ip : nullptr;
}

extern "C" void zel_http_msg_set_port(zel_http_msg *msg, uint16_t port) noexcept {
  if (msg) msg->port = port;
}

extern "C" uint16_t zel_http_msg_get_port(const zel_http_msg *msg) noexcept {
  return msg ? msg->port : 0;
}

// A null method or URI empties that field rather than keeping its earlier text.
extern "C" void zel_http_msg_set_request(zel_http_msg *msg, const char *method, const char *uri) noexcept {
  if (!msg) return;
  copy_text(msg->method, ZEL_HTTP_METHOD_WIDTH, method);
  copy_text(msg->uri, ZEL_HTTP_URI_WIDTH, uri);
}

extern "C" const char *zel_http_msg_get_request_method(const zel_http_msg *msg) noexcept {
  return msg ? msg->method : nullptr;
}

extern "C" const char *zel_http_msg_get_request_uri(const zel_http_msg *msg) noexcept {
  return msg ? msg->uri : nullptr;
}

extern "C" void zel_http_msg_set_response(zel_http_msg *msg, int32_t status_code,
                                          const char *status) noexcept {
  if (!msg) return;
  msg->status_code = status_code;
  copy_text(msg->status, ZEL_HTTP_STATUS_WIDTH, status);
}

extern "C" const char *zel_http_msg_get_status(const zel_http_msg *msg) noexcept {
  return msg ? msg->status : nullptr;
}

extern "C" int32_t zel_http_msg_get_status_code(const zel_http_msg *msg) noexcept {
  return msg ? msg->status_code : 0;
}

extern "C" void zel_http_msg_set_version(zel_http_msg *msg, int32_t major, int32_t minor) noexcept {
  if (!msg) return;
  msg->major_version = major;
  msg->minor_version = minor;
}

extern "C" int32_t zel_http_msg_get_major_version(const zel_http_msg *msg) noexcept {
  return msg ? msg->major_version : 0;
}

extern "C" int32_t zel_http_msg_get_minor_version(const zel_http_msg *msg) noexcept {
  return msg ? msg->minor_version : 0;
}

// Reads a field of the message, not the size of its body; zel_http_content_set_data and
// zel_http_content_add_data do not change it.
extern "C" uint32_t zel_http_msg_get_content_length(const zel_http_msg *msg) noexcept {
  return msg ? msg->content_length : 0;
}

// Lends the message's header without adding a reference; a caller that keeps it longer than the
// message must clone it.
extern "C" zel_http_header *zel_http_msg_get_header(const zel_http_msg *msg) noexcept {
  return msg ? msg->header : nullptr;
}

extern "C" zel_http_content *zel_http_msg_get_content(const zel_http_msg *msg) noexcept {
  return msg ? msg->content : nullptr;
}

// The message owns the returned bytes, which last until the next call that serializes it or its
// last release. No Content-Length is added here: the header items are written just as they were
// set.
extern "C" const uint8_t *zel_http_msg_to_bytes(zel_http_msg *msg) noexcept {
  if (!msg || msg->type == 0) return nullptr;
  free_bytes(msg);
  // First pass measures, second pass writes into a buffer of exactly that
  // size plus the trailing zero byte.
  Writer measure;
  write_start_line(msg, measure);
  write_header_block(msg->header, measure);
  const uint32_t body = msg->content->size;
  // Added in 64 bits so that the sum cannot wrap before fits() checks it.
  uint64_t total = uint64_t{measure.length} + body;
  if (!fits(total)) return nullptr;
  auto *buffer = static_cast<uint8_t *>(zel_malloc(static_cast<uint32_t>(total) + 1));
  if (!buffer) return nullptr;
  // The extra byte is for the zero vsnprintf puts after the last line; the body then overwrites
  // it. With 40 bytes of header and 10 of body, 51 are allocated, the body starts at index 40 and
  // the final zero is at index 50.
  Writer w{reinterpret_cast<char *>(buffer), measure.length + 1};
  write_start_line(msg, w);
  write_header_block(msg->header, w);
  if (body) std::memcpy(buffer + w.length, msg->content->data, body);
  buffer[total] = 0;
  msg->bytes = buffer;
  msg->bytes_length = static_cast<uint32_t>(total);
  return buffer;
}

// Bodies may contain zero bytes, so take the length from here and not from strlen.
extern "C" uint32_t zel_http_msg_get_bytes_length(const zel_http_msg *msg) noexcept {
  return msg ? msg->bytes_length : 0;
}

// ---- Header list --------------------------------------------------------------

extern "C" zel_http_header *zel_http_header_new(void) noexcept {
  auto *header = static_cast<zel_http_header *>(zel::zel_calloc(sizeof(zel_http_header)));
  if (!header) return nullptr;
  header->items = dlist_new();
  if (!header->items) {
    zel_free(header);
    return nullptr;
  }
  // Set before any item can be added, so the list can free items from the start.
  dlist_set_release_func(header->items, free_item, nullptr);
  header->ref_count = 1;
  return header;
}

extern "C" zel_http_header *zel_http_header_clone(zel_http_header *header) noexcept {
  if (header) zel::ref_acquire(header->ref_count);
  return header;
}

extern "C" void zel_http_header_release(zel_http_header *header) noexcept {
  if (!header || !zel::ref_drop(header->ref_count)) return;
  dlist_release(header->items);
  zel_free(header->text);
  zel_free(header);
}

// Appends and never replaces: setting one name twice sends two lines. Null arguments return 1, and
// text past the field widths is cut.
extern "C" uint32_t zel_http_header_set(zel_http_header *header, const char *name,
                                        const char *value) noexcept {
  if (!header || !name || !value) return 1;
  return zel::header_append(header, name, strnlen(name, ZEL_HTTP_HEADER_NAME_WIDTH), value,
                            strnlen(value, ZEL_HTTP_HEADER_VALUE_WIDTH));
}

extern "C" uint32_t zel_http_header_set_integer(zel_http_header *header, const char *name,
                                                uint32_t value) noexcept {
  // The largest value, 4294967295, takes 10 digits and a zero, so 16 bytes are enough.
  char text[16];
  std::snprintf(text, sizeof text, "%" PRIu32, value);
  return zel_http_header_set(header, name, text);
}

extern "C" uint32_t zel_http_header_get_item_count(const zel_http_header *header) noexcept {
  return header ? dlist_get_count(header->items) : 0;
}

namespace {
const zel_http_header_item *item_at(const zel_http_header *header, uint32_t index) {
  // Positions of the list are signed; larger indexes cannot name an item.
  if (!header || index > INT32_MAX) return nullptr;
  return static_cast<const zel_http_header_item *>(dlist_get_at(header->items, static_cast<int32_t>(index)));
}
} // namespace

extern "C" const char *zel_http_header_get_name_at(const zel_http_header *header, uint32_t index) noexcept {
  const zel_http_header_item *item = item_at(header, index);
  return item ? item->name : nullptr;
}

extern "C" const char *zel_http_header_get_value_at(const zel_http_header *header, uint32_t index) noexcept {
  const zel_http_header_item *item = item_at(header, index);
  return item ? item->value : nullptr;
}

// Gives the header block with its closing blank line, so a header without items yields just
// "\r\n". The header owns the text, and the next call frees it even if that call then fails.
extern "C" const char *zel_http_header_to_string(zel_http_header *header) noexcept {
  if (!header) return nullptr;
  zel_free(header->text);
  header->text = nullptr;
  Writer measure;
  write_header_block(header, measure);
  if (!fits(measure.length)) return nullptr;
  auto *text = static_cast<char *>(zel_malloc(static_cast<uint32_t>(measure.length) + 1));
  if (!text) return nullptr;
  Writer w{text, measure.length + 1};
  write_header_block(header, w);
  text[w.length] = '\0';
  header->text = text;
  return text;
}

// ---- Content ------------------------------------------------------------------

extern "C" zel_http_content *zel_http_content_new(void) noexcept {
  auto *content = static_cast<zel_http_content *>(zel::zel_calloc(sizeof(zel_http_content)));
  if (content) content->ref_count = 1;
  return content;
}

// A size of 0 gives an empty content object, while null bytes with a size above 0 give null, as
// running out of memory does.
extern "C" zel_http_content *zel_http_content_new_data(const void *bytes, uint32_t size) noexcept {
  zel_http_content *content = zel_http_content_new();
  if (content && zel_http_content_set_data(content, bytes, size) != 0) {
    zel_http_content_release(content);
    return nullptr;
  }
  return content;
}

extern "C" zel_http_content *zel_http_content_clone(zel_http_content *content) noexcept {
  if (content) zel::ref_acquire(content->ref_count);
  return content;
}

extern "C" void zel_http_content_release(zel_http_content *content) noexcept {
  if (!content || !zel::ref_drop(content->ref_count)) return;
  zel_free(content->data);
  zel_free(content);
}

// Replaces the body with a copy. On failure it returns 3 and the old body is gone too, leaving the
// content empty. Size 0 clears the body and succeeds even with null bytes, which
// MessageFramer::take uses.
extern "C" uint32_t zel_http_content_set_data(zel_http_content *content, const void *bytes,
                                              uint32_t size) noexcept {
  if (!content) return 3;
  uint8_t *copy = nullptr;
  if (size) {
    copy = bytes ? static_cast<uint8_t *>(zel_malloc(size)) : nullptr;
    if (copy) std::memcpy(copy, bytes, size);
  }
  // Freed only after the copy is made, so `bytes` may point into the current body.
  zel_free(content->data);
  content->data = copy;
  content->size = copy ? size : 0;
  return size && !copy ? 3 : 0;
}

// Unlike zel_http_content_set_data, a failure here leaves the existing body and its size as they
// were.
extern "C" uint32_t zel_http_content_add_data(zel_http_content *content, const void *bytes,
                                              uint32_t size) noexcept {
  if (!content || (size && !bytes)) return 3;
  if (size == 0) return 0;
  if (!fits(uint64_t{content->size} + size)) return 3;
  // The bytes may lie inside our own data; remember where before it moves.
  const auto *src = static_cast<const uint8_t *>(bytes);
  // Compared as integers, because ordering pointers into unrelated blocks has no specified result.
  auto at = reinterpret_cast<uintptr_t>(src), base = reinterpret_cast<uintptr_t>(content->data);
  bool inside = content->data && at >= base && at < base + content->size;
  size_t offset = inside ? at - base : 0;
  auto *grown = static_cast<uint8_t *>(zel_realloc(content->data, content->size + size));
  if (!grown) return 3;
  // Growing may have moved the block, which would leave `src` dangling. With data at 1000 and
  // bytes at 1020 the offset is 20; if the block moves to 5000, the copy reads from 5020.
  std::memmove(grown + content->size, inside ? grown + offset : src, size);
  content->data = grown;
  content->size += size;
  return 0;
}

extern "C" uint32_t zel_http_content_get_size(const zel_http_content *content) noexcept {
  return content ? content->size : 0;
}

// Null while the body is empty. Setting or adding data can free or move the block, so fetch the
// pointer again afterwards.
extern "C" const uint8_t *zel_http_content_get_data(const zel_http_content *content) noexcept {
  return content ? content->data : nullptr;
}
