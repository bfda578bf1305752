// The RSA key object that session setup uses to wrap the stream's AES key,
// parsed from the key text the application hands to the library.
#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "runtime/ref.h"
#include "zelcast/export.h"
#include "zelcast/zelcast.h"

ZEL_EXTERN_C_BEGIN

struct apple_key {
  uint32_t ref_count;
  RSA *key; // owned; null when the key text was missing or did not parse
};

// New object with one reference holding the key parsed from the current key
// text setting (zelcast_set_key_text). Without a setting, or when the text is
// not a PEM RSA private key, the object's key is null. Null only when out of
// memory. Any thread.
ZEL_EXPORT apple_key *apple_key_new(void) ZEL_NOEXCEPT;
ZEL_EXPORT apple_key *apple_key_clone(apple_key *key) ZEL_NOEXCEPT;
// Drops a reference; the last frees the RSA handle and the object. Null does
// nothing.
ZEL_EXPORT void apple_key_release(apple_key *key) ZEL_NOEXCEPT;
// The RSA handle (null when none parsed), owned by the object: valid while the
// caller holds its reference. Only its public half is used.
ZEL_EXPORT RSA *apple_key_get_private_key(apple_key *key) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END

ZEL_REF_OPS(apple_key, apple_key_clone, apple_key_release);
