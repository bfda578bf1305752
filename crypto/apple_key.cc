// The RSA key object that wraps each encrypted session's AES key, and the key
// text setting it is parsed from. No key is built into the library: the
// application hands its PEM text over with zelcast_set_key_text.
//
// The object's exported type is OpenSSL's RSA handle (the session code sizes
// and encrypts with it), so this file uses the RSA interface that OpenSSL 3
// marks deprecated; the deprecation is silenced here only.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "crypto/apple_key.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <pthread.h>

#include "runtime/memory.h"

namespace {

// The current key text and its length; guarded by g_key_mutex.
pthread_mutex_t g_key_mutex = PTHREAD_MUTEX_INITIALIZER;
char *g_key_text = nullptr;
size_t g_key_length = 0;

// Wipes and frees the stored text; the caller holds the lock.
void clear_key_text() noexcept {
  if (!g_key_text) return;
  OPENSSL_cleanse(g_key_text, g_key_length);
  zel_free(g_key_text);
  g_key_text = nullptr;
  g_key_length = 0;
}

// Parses the current setting; null without a setting or when it does not
// parse. The caller holds the lock.
RSA *parse_key_text() noexcept {
  if (!g_key_text || g_key_length > INT32_MAX) return nullptr;
  BIO *bio = BIO_new_mem_buf(g_key_text, static_cast<int>(g_key_length));
  if (!bio) return nullptr;
  RSA *rsa = PEM_read_bio_RSAPrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // A text that does not parse leaves its reasons on this thread's error
  // queue; they are not reported here.
  if (!rsa) ERR_clear_error();
  return rsa;
}

class KeyTextLock {
public:
  KeyTextLock() noexcept { pthread_mutex_lock(&g_key_mutex); }
  ~KeyTextLock() { pthread_mutex_unlock(&g_key_mutex); }
  KeyTextLock(const KeyTextLock &) = delete;
  KeyTextLock &operator=(const KeyTextLock &) = delete;
};

} // namespace

extern "C" {

unsigned int zelcast_set_key_text(const char *pem) noexcept {
  char *copy = nullptr;
  size_t length = 0;
  if (pem) {
    length = std::strlen(pem);
    if (length >= UINT32_MAX) return ZELCAST_ERR_NO_MEMORY;
    copy = static_cast<char *>(zel_malloc(static_cast<uint32_t>(length + 1)));
    if (!copy) return ZELCAST_ERR_NO_MEMORY;
    std::memcpy(copy, pem, length + 1);
  }
  KeyTextLock lock;
  clear_key_text();
  g_key_text = copy;
  g_key_length = length;
  return ZELCAST_OK;
}

apple_key *apple_key_new(void) noexcept {
  auto *key = static_cast<apple_key *>(zel::zel_calloc(sizeof(apple_key)));
  if (!key) return nullptr;
  key->ref_count = 1;
  ERR_load_BIO_strings();
  KeyTextLock lock;
  key->key = parse_key_text();
  return key;
}

apple_key *apple_key_clone(apple_key *key) noexcept {
  if (key) zel::ref_acquire(key->ref_count);
  return key;
}

void apple_key_release(apple_key *key) noexcept {
  if (!key || !zel::ref_drop(key->ref_count)) return;
  if (key->key) RSA_free(key->key);
  key->key = nullptr;
  zel_free(key);
}

RSA *apple_key_get_private_key(apple_key *key) noexcept {
  return key ? key->key : nullptr;
}

} // extern "C"
