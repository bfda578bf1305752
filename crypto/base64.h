// Base64 (RFC 4648 standard alphabet, "=" padding, no line breaks) for the
// key and IV lines of the session description.
#pragma once

#include <cstdint>

#include "zelcast/export.h"

ZEL_EXTERN_C_BEGIN

// Encodes `in_len` bytes of `in` into a new zero-terminated text of
// 4 * ceil(in_len / 3) characters. `*out_len` receives the character count
// plus one (the terminator). The caller frees the text with zel_free. Null,
// with `*out_len` 0, when out of memory or the text would not fit 32 bits.
// Whenever padding is written, prints "padding! %d\n" on standard output.
// Any thread.
ZEL_EXPORT char *zel_base64_encode(uint32_t *out_len, uint32_t in_len, const void *in) ZEL_NOEXCEPT;

// Strictly decodes `text`, read up to its terminator or `max_len` characters,
// whichever comes first, into a new buffer (not zero-terminated) that the
// caller frees with zel_free; `*out_len` receives its size. Null, with
// `*out_len` 0, when the length is not a multiple of four, a character is
// outside the alphabet (whitespace and misplaced "=" included), bits under the
// padding are set, or out of memory. The empty text gives a non-null buffer of
// size 0. Any thread.
ZEL_EXPORT unsigned char *base64_decode(uint32_t *out_len, uint32_t max_len, const char *text) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END
