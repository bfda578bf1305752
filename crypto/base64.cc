// Base64 with the standard alphabet and "=" padding: the encoder that puts the
// wrapped AES key and the IV into the session description, and a strict
// decoder.
#include "crypto/base64.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "runtime/log.h"
#include "runtime/memory.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Character -> 6-bit value, -1 for every byte outside the alphabet.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 64; ++i)
    v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return v;
}();

// Largest input whose text, terminator included, still has a 32-bit length.
constexpr uint32_t kMaxEncodeInput = (UINT32_MAX - 1u) / 4u * 3u;

char *encode_groups(char *out, const unsigned char *in, uint32_t groups) noexcept {
  for (uint32_t g = 0; g < groups; ++g, in += 3) {
    *out++ = kAlphabet[in[0] >> 2];
    *out++ = kAlphabet[((in[0] & 3) << 4) | (in[1] >> 4)];
    *out++ = kAlphabet[((in[1] & 15) << 2) | (in[2] >> 6)];
    *out++ = kAlphabet[in[2] & 63];
  }
  return out;
}

// Writes the last one or two bytes with their padding and logs the
// diagnostic line (debug).
char *encode_tail(char *out, const unsigned char *in, uint32_t left) noexcept {
  if (left == 1) {
    *out++ = kAlphabet[in[0] >> 2];
    *out++ = kAlphabet[(in[0] & 3) << 4];
    *out++ = '=';
    *out++ = '=';
    ZEL_LOGD("padding! %d\n", 1 + (in[0] & 3));
  } else if (left == 2) {
    *out++ = kAlphabet[in[0] >> 2];
    *out++ = kAlphabet[((in[0] & 3) << 4) | (in[1] >> 4)];
    *out++ = kAlphabet[(in[1] & 15) << 2];
    *out++ = '=';
    ZEL_LOGD("padding! %d\n", 5 + (in[1] & 15));
  }
  return out;
}

// Decodes `chars` characters (no padding among them) into `out`. False when
// one is outside the alphabet.
bool decode_chars(unsigned char *out, const char *text, uint32_t chars) noexcept {
  uint32_t acc = 0;
  for (uint32_t i = 0; i < chars; ++i) {
    const int v = kValues[static_cast<unsigned char>(text[i])];
    if (v < 0) return false;
    if (i % 4 == 0) acc = 0;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    // Every character after the first of a group of four completes a byte.
    switch (i % 4) {
    case 1: *out++ = static_cast<unsigned char>(acc >> 4); break;
    case 2: *out++ = static_cast<unsigned char>(acc >> 2); break;
    case 3: *out++ = static_cast<unsigned char>(acc); break;
    default: break;
    }
  }
  return true;
}

} // namespace

extern "C" {

char *zel_base64_encode(uint32_t *out_len, uint32_t in_len, const void *in) noexcept {
  if (out_len) *out_len = 0;
  if (in_len > kMaxEncodeInput || (in_len > 0 && !in)) return nullptr;
  const uint32_t size = (in_len + 2) / 3 * 4 + 1;
  auto *text = static_cast<char *>(zel_malloc(size));
  if (!text) return nullptr;
  const auto *bytes = static_cast<const unsigned char *>(in);
  char *end = encode_groups(text, bytes, in_len / 3);
  end = encode_tail(end, bytes + in_len / 3 * 3, in_len % 3);
  *end = '\0';
  if (out_len) *out_len = static_cast<uint32_t>(end - text) + 1;
  return text;
}

unsigned char *base64_decode(uint32_t *out_len, uint32_t max_len, const char *text) noexcept {
  if (out_len) *out_len = 0;
  if (!text) return nullptr;
  const auto n = static_cast<uint32_t>(strnlen(text, max_len));
  if (n % 4 != 0) return nullptr;
  uint32_t size = n / 4 * 3;
  uint32_t chars = n;
  if (n > 0 && text[n - 1] == '=') {
    // One "=" leaves two bits, two leave four bits under the padding; they
    // must be clear.
    const bool two = text[n - 2] == '=';
    const int last = kValues[static_cast<unsigned char>(text[n - (two ? 3 : 2)])];
    if (last < 0 || (last & (two ? 15 : 3)) != 0) return nullptr;
    size -= two ? 2 : 1;
    chars -= two ? 2 : 1;
  }
  // One byte more than needed so the empty text still gets a buffer.
  auto *out = static_cast<unsigned char *>(zel_malloc(size + 1));
  if (!out) return nullptr;
  if (!decode_chars(out, text, chars)) {
    zel_free(out);
    return nullptr;
  }
  if (out_len) *out_len = size;
  return out;
}

} // extern "C"
