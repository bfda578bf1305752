// The message model shared by RTSP (towards the speaker) and HTTP (the
// remote-control server): a request or response with ordered header items and
// a body, and its exact serialization to the bytes sent on the wire.
#pragma once

#include <cstdint>

#include "zelcast/export.h"

// The header item list; defined by the runtime's list module.
struct dlist;

// Message types kept in zel_http_msg::type (0 means "not set").
inline constexpr int32_t HTTP_REQUEST = 1;
inline constexpr int32_t HTTP_RESPONSE = 2;

// Widths of the fixed text fields, terminating zero not counted. Longer input
// is cut to the width; every field always keeps its terminating zero.
inline constexpr uint32_t ZEL_HTTP_IP_WIDTH = 32;
inline constexpr uint32_t ZEL_HTTP_PROTOCOL_WIDTH = 8;
inline constexpr uint32_t ZEL_HTTP_METHOD_WIDTH = 32;
inline constexpr uint32_t ZEL_HTTP_URI_WIDTH = 256;
inline constexpr uint32_t ZEL_HTTP_STATUS_WIDTH = 256;
inline constexpr uint32_t ZEL_HTTP_HEADER_NAME_WIDTH = 128;
inline constexpr uint32_t ZEL_HTTP_HEADER_VALUE_WIDTH = 128;

// Largest body a received message may declare or carry: 1 MiB. Every peer
// message we read (RTSP replies from the speaker, remote-control requests) has
// a body of a few hundred bytes at most, so this leaves ample room while a
// peer's "Content-Length" can never make the library allocate without bound.
// zel_http_msg_load refuses messages beyond it, so a receiver that reads until
// the content holds the declared length stops within this limit plus one
// receive buffer. Bodies we build for sending are not limited.
inline constexpr uint32_t ZEL_HTTP_MAX_CONTENT_LENGTH = 1024u * 1024u;

// Most header items a received message may carry: 256. Our peers send about a
// dozen; the limit keeps a hostile header block of tiny lines from costing
// time quadratic in its size (items are appended to a list without a tail
// pointer) and memory of 50 times its size. Headers we build are not limited.
inline constexpr uint32_t ZEL_HTTP_MAX_HEADER_ITEMS = 256;

ZEL_EXTERN_C_BEGIN

// A message body: any bytes, zero bytes included.
struct zel_http_content {
  uint32_t ref_count;
  uint8_t *data; // owned, or null when empty
  uint32_t size; // bytes in data
};

// One header item; a single allocation owned by its header object.
struct zel_http_header_item {
  char name[ZEL_HTTP_HEADER_NAME_WIDTH + 1];
  char value[ZEL_HTTP_HEADER_VALUE_WIDTH + 1];
};

// Ordered header items; the same name may occur several times.
struct zel_http_header {
  uint32_t ref_count;
  dlist *items; // of zel_http_header_item *, insertion order is wire order
  char *text;   // owned result of the last zel_http_header_to_string, or null
};

struct zel_http_msg {
  uint32_t ref_count;
  int32_t type; // 0, HTTP_REQUEST or HTTP_RESPONSE
  char ip[ZEL_HTTP_IP_WIDTH + 1];
  uint16_t port;
  char protocol_identifier[ZEL_HTTP_PROTOCOL_WIDTH + 1];
  char method[ZEL_HTTP_METHOD_WIDTH + 1];
  char uri[ZEL_HTTP_URI_WIDTH + 1];
  int32_t status_code;
  char status[ZEL_HTTP_STATUS_WIDTH + 1];
  int32_t major_version;
  int32_t minor_version;
  uint32_t content_length;
  zel_http_header *header;   // owned, always present in a live message
  zel_http_content *content; // owned, always present in a live message
  uint8_t *bytes;            // owned result of the last serialization, or null
  uint32_t bytes_length;
};

// ---- Message ----------------------------------------------------------------
// Objects are not locked: one thread uses a given object at a time. Text and
// pointer results are borrowed from the object and stay valid until that field
// changes or the object is destroyed. Every function accepts null for the
// object and then does nothing (getters return 0 / null).

// A fresh message: count 1, type 0, protocol identifier "HTTP", everything else
// zero or empty, a new empty header and content. Null when out of memory
// (nothing is leaked).
ZEL_EXPORT zel_http_msg *zel_http_msg_new(void) ZEL_NOEXCEPT;
// Adds a reference and returns msg.
ZEL_EXPORT zel_http_msg *zel_http_msg_clone(zel_http_msg *msg) ZEL_NOEXCEPT;
// Drops a reference; the last one releases header and content and frees the
// serialized bytes and the message.
ZEL_EXPORT void zel_http_msg_release(zel_http_msg *msg) ZEL_NOEXCEPT;

// Copies up to 8 characters ("HTTP", "RTSP"). Printed in the start line and
// the only protocol name the parser accepts.
ZEL_EXPORT void zel_http_msg_set_protocol_identifier(zel_http_msg *msg, const char *protocol) ZEL_NOEXCEPT;
ZEL_EXPORT void zel_http_msg_set_type(zel_http_msg *msg, int32_t type) ZEL_NOEXCEPT;
ZEL_EXPORT int32_t zel_http_msg_get_type(const zel_http_msg *msg) ZEL_NOEXCEPT;
// Address of the other side (up to 32 characters), set by receiving connections.
ZEL_EXPORT void zel_http_msg_set_ip(zel_http_msg *msg, const char *ip) ZEL_NOEXCEPT;
ZEL_EXPORT const char *zel_http_msg_get_ip(const zel_http_msg *msg) ZEL_NOEXCEPT;
ZEL_EXPORT void zel_http_msg_set_port(zel_http_msg *msg, uint16_t port) ZEL_NOEXCEPT;
ZEL_EXPORT uint16_t zel_http_msg_get_port(const zel_http_msg *msg) ZEL_NOEXCEPT;
// Copies up to 32 characters of method and 256 of uri; the type is untouched.
ZEL_EXPORT void zel_http_msg_set_request(zel_http_msg *msg, const char *method, const char *uri) ZEL_NOEXCEPT;
ZEL_EXPORT const char *zel_http_msg_get_request_method(const zel_http_msg *msg) ZEL_NOEXCEPT;
ZEL_EXPORT const char *zel_http_msg_get_request_uri(const zel_http_msg *msg) ZEL_NOEXCEPT;
// Stores the code and up to 256 characters of reason phrase; the type is untouched.
ZEL_EXPORT void zel_http_msg_set_response(zel_http_msg *msg, int32_t status_code,
                                          const char *status) ZEL_NOEXCEPT;
ZEL_EXPORT const char *zel_http_msg_get_status(const zel_http_msg *msg) ZEL_NOEXCEPT;
ZEL_EXPORT int32_t zel_http_msg_get_status_code(const zel_http_msg *msg) ZEL_NOEXCEPT;
ZEL_EXPORT void zel_http_msg_set_version(zel_http_msg *msg, int32_t major, int32_t minor) ZEL_NOEXCEPT;
ZEL_EXPORT int32_t zel_http_msg_get_major_version(const zel_http_msg *msg) ZEL_NOEXCEPT;
ZEL_EXPORT int32_t zel_http_msg_get_minor_version(const zel_http_msg *msg) ZEL_NOEXCEPT;
// The body length declared by (or, without "Content-Length", received with) the
// last loaded message; at most ZEL_HTTP_MAX_CONTENT_LENGTH. 0 if never loaded.
ZEL_EXPORT uint32_t zel_http_msg_get_content_length(const zel_http_msg *msg) ZEL_NOEXCEPT;
// Borrowed; never null for a live message.
ZEL_EXPORT zel_http_header *zel_http_msg_get_header(const zel_http_msg *msg) ZEL_NOEXCEPT;
ZEL_EXPORT zel_http_content *zel_http_msg_get_content(const zel_http_msg *msg) ZEL_NOEXCEPT;

// Serializes the message: the start line ("METHOD URI PROTO/M.m" for type
// HTTP_REQUEST, "PROTO/M.m CODE TEXT" otherwise), one "Name: value" line per
// header item in order, the blank line, then the body verbatim; every line
// ends in CR LF. Nothing is added that the caller did not set. The bytes are
// followed by a zero byte that is not counted, so a text message can be logged
// as a string. Result borrowed until the next call or the message's
// destruction; null for type 0 (nothing changes) and when out of memory (the
// previous bytes are gone, the bytes length is 0).
ZEL_EXPORT const uint8_t *zel_http_msg_to_bytes(zel_http_msg *msg) ZEL_NOEXCEPT;
// Length of the last serialization, zero byte not counted.
ZEL_EXPORT uint32_t zel_http_msg_get_bytes_length(const zel_http_msg *msg) ZEL_NOEXCEPT;

// zel_http_msg_load (the parser) is declared in http/http_parser.h.

// ---- Header list --------------------------------------------------------------

// Empty list, count 1; null when out of memory.
ZEL_EXPORT zel_http_header *zel_http_header_new(void) ZEL_NOEXCEPT;
ZEL_EXPORT zel_http_header *zel_http_header_clone(zel_http_header *header) ZEL_NOEXCEPT;
// The last reference frees every item and the text buffer.
ZEL_EXPORT void zel_http_header_release(zel_http_header *header) ZEL_NOEXCEPT;
// Appends one item (name and value each cut to 128 characters) at the end,
// even when the name is already present. 0 when appended; non-zero (nothing
// appended) when out of memory or header, name or value is null.
ZEL_EXPORT uint32_t zel_http_header_set(zel_http_header *header, const char *name,
                                        const char *value) ZEL_NOEXCEPT;
// As zel_http_header_set with the number as unsigned decimal text.
ZEL_EXPORT uint32_t zel_http_header_set_integer(zel_http_header *header, const char *name,
                                                uint32_t value) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t zel_http_header_get_item_count(const zel_http_header *header) ZEL_NOEXCEPT;
// Name or value of the item at index (from 0); null past the end.
ZEL_EXPORT const char *zel_http_header_get_name_at(const zel_http_header *header,
                                                   uint32_t index) ZEL_NOEXCEPT;
ZEL_EXPORT const char *zel_http_header_get_value_at(const zel_http_header *header,
                                                    uint32_t index) ZEL_NOEXCEPT;
// Every item as "Name: value\r\n" in order, then "\r\n" (just "\r\n" for an
// empty list). Borrowed until the next call or the header's destruction; null
// when out of memory.
ZEL_EXPORT const char *zel_http_header_to_string(zel_http_header *header) ZEL_NOEXCEPT;

// zel_http_header_load_bytes and zel_http_header_get_value_by are declared in
// http/http_parser.h.

// ---- Content ------------------------------------------------------------------

// Empty content (no data, size 0), count 1; null when out of memory.
ZEL_EXPORT zel_http_content *zel_http_content_new(void) ZEL_NOEXCEPT;
// A new content holding a copy of size bytes; null when out of memory. In this
// and the data setters below, bytes may be null only when size is 0.
ZEL_EXPORT zel_http_content *zel_http_content_new_data(const void *bytes, uint32_t size) ZEL_NOEXCEPT;
ZEL_EXPORT zel_http_content *zel_http_content_clone(zel_http_content *content) ZEL_NOEXCEPT;
// The last reference frees the data.
ZEL_EXPORT void zel_http_content_release(zel_http_content *content) ZEL_NOEXCEPT;
// Replaces the data with a copy. 0, or 3 when out of memory (the content is
// then left empty: no data, size 0).
ZEL_EXPORT uint32_t zel_http_content_set_data(zel_http_content *content, const void *bytes,
                                              uint32_t size) ZEL_NOEXCEPT;
// Appends a copy after the present data. 0, or 3 when out of memory or the
// total would not fit 32 bits (the content is then left as it was). Has no
// size limit of its own: receivers compare the size with the message's
// content length, which the parser keeps within ZEL_HTTP_MAX_CONTENT_LENGTH.
ZEL_EXPORT uint32_t zel_http_content_add_data(zel_http_content *content, const void *bytes,
                                              uint32_t size) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t zel_http_content_get_size(const zel_http_content *content) ZEL_NOEXCEPT;
// Borrowed; null when the content holds no data.
ZEL_EXPORT const uint8_t *zel_http_content_get_data(const zel_http_content *content) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>

#include "runtime/ref.h"

namespace zel {
// Copies at most `width` bytes of text (or of its first `length` bytes) into a
// field of width + 1 bytes and zero-terminates it. Null text clears the field.
void copy_text(char *field, uint32_t width, const char *text) noexcept;
void copy_text(char *field, uint32_t width, const char *text, size_t length) noexcept;
// Appends one item from counted texts (each cut to 128 bytes): 0, or 1 when
// out of memory (nothing appended). Used by the parser, whose names and values
// are not zero-terminated.
uint32_t header_append(zel_http_header *header, const char *name, size_t name_length, const char *value,
                       size_t value_length) noexcept;
} // namespace zel

ZEL_REF_OPS(zel_http_msg, zel_http_msg_clone, zel_http_msg_release);
ZEL_REF_OPS(zel_http_header, zel_http_header_clone, zel_http_header_release);
ZEL_REF_OPS(zel_http_content, zel_http_content_clone, zel_http_content_release);
#endif
