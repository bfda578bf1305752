// The strict parser that fills a zel_http_msg from the bytes of one received
// message (RTSP replies from the speaker, HTTP requests to the remote-control
// server), the header lookup by name and the HTTP character classes.
#pragma once

#include <cstdint>

#include "http/http_msg.h"
#include "zelcast/export.h"

ZEL_EXTERN_C_BEGIN

// Results of zel_http_msg_load.
inline constexpr uint32_t ZEL_HTTP_LOAD_OK = 0;
inline constexpr uint32_t ZEL_HTTP_LOAD_MALFORMED = 2;
inline constexpr uint32_t ZEL_HTTP_LOAD_NO_MEMORY = 3;

// Parses one message of `length` bytes into `msg`, on the caller's thread.
// The grammar is strict: one space between the parts of the start line, CR LF
// line ends, "Name: value" header lines with exactly one space after the
// colon, no continuation lines. The only protocol name accepted is msg's
// protocol identifier, which the caller sets beforehand ("RTSP" for replies
// from the speaker; the default "HTTP" for remote-control requests).
// Start-line texts longer than their fields are cut to the field's width.
//
// Results:
//   0  loaded: type, version, start-line fields, a new header list and the
//      content length are set; when bytes follow the blank line the content is
//      replaced by a new one holding all of them (not cut to the declared
//      length; a body that has not fully arrived loads with a content length
//      larger than the content's size). Without "Content-Length", or with 0,
//      the content length is the number of body bytes present.
//   2  not a complete, well-formed message: shorter than 14 bytes, bad start
//      line, header block malformed or not ended, or a negative
//      "Content-Length".
//   3  out of memory while replacing the header list or the content, or the
//      declared or present body exceeds ZEL_HTTP_MAX_CONTENT_LENGTH (1 MiB),
//      or the header block has more than ZEL_HTTP_MAX_HEADER_ITEMS (256) items.
// On 2 or 3 the start-line fields may be partly filled, the header list may
// hold the items read so far, the content length is 0 and header and content
// are still present (possibly empty). The bytes are only read; null msg or
// bytes give 2.
ZEL_EXPORT uint32_t zel_http_msg_load(zel_http_msg *msg, const void *bytes, uint32_t length) ZEL_NOEXCEPT;

// Parses a header block: removes every item from `header`, then appends each
// "Name: value" line as zel_http_header_set does. Returns the offset (from the
// start of `bytes`) of the LF that ends the blank line closing the block, or 0
// when the block is malformed, ends before its blank line, has more than
// ZEL_HTTP_MAX_HEADER_ITEMS items or memory runs out (items read until then
// stay in the list). Never reads past `length`.
ZEL_EXPORT uint32_t zel_http_header_load_bytes(zel_http_header *header, const void *bytes,
                                               uint32_t length) ZEL_NOEXCEPT;

// The value of the first item whose name equals `name` ignoring ASCII case
// (both compared on their first 127 characters), borrowed from the list; null
// when none matches.
ZEL_EXPORT const char *zel_http_header_get_value_by(const zel_http_header *header,
                                                    const char *name) ZEL_NOEXCEPT;

// HTTP character classes on one byte value.
// is_char: 0-127. is_ctl: 0-31 and 127. is_tspecial: the HTTP/1.1 separators
// (HT SP " ( ) , / : ; < = > ? @ [ \ ] { }). is_digit: '0'-'9'.
// A token character satisfies is_char and neither is_ctl nor is_tspecial.
ZEL_EXPORT bool is_char(uint8_t c) ZEL_NOEXCEPT;
ZEL_EXPORT bool is_ctl(uint8_t c) ZEL_NOEXCEPT;
ZEL_EXPORT bool is_tspecial(uint8_t c) ZEL_NOEXCEPT;
ZEL_EXPORT bool is_digit(uint8_t c) ZEL_NOEXCEPT;
// True when a and b are equal after ASCII lower-casing.
ZEL_EXPORT bool tolower_compare(uint8_t a, uint8_t b) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END
