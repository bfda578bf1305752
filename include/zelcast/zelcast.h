/* libzelcast: streams audio to one network speaker. This is the public
 * interface of the library. */
#ifndef ZELCAST_ZELCAST_H
#define ZELCAST_ZELCAST_H

#include "zelcast/export.h"

ZEL_EXTERN_C_BEGIN

/* Sets the PEM text of the RSA private key (PKCS#1, "-----BEGIN RSA PRIVATE
 * KEY-----") that wraps each encrypted session's AES key. The library keeps its
 * own copy, so the caller may free `pem` at once; null clears the setting (and
 * wipes the stored copy). Sessions set up with encryption need this set before
 * they start. Thread-safe; returns 0, or 10 when the copy cannot be
 * allocated (the earlier setting then stays). */
ZEL_EXPORT unsigned int zelcast_set_key_text(const char *pem) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END

#endif
