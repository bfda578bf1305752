// Base64 encoding with its padding line, and the strict decoder.
#include "crypto/base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "tests/support/log_capture.h"

namespace {

// Checks the encoder and the decoder against fixed tables, against each other and under failure.
// Successful encodings go through one helper that captures the log, copies the text and its
// reported length and frees the buffer, so the tests compare plain values. Decoding tests call the
// decoder directly and free what it returns.
struct Encoded {
  std::string text;
  uint32_t length;
  std::string printed;
};

Encoded encode(const std::vector<unsigned char> &in) {
  zel::test::LogCapture log;
  uint32_t len = 99;
  char *text = zel_base64_encode(&len, static_cast<uint32_t>(in.size()), in.data());
  // The text is copied into a string before the buffer is freed below, and a null result becomes a
  // visible mismatch instead of a crash in the string constructor.
  Encoded e{text ? text : "<null>", len, log.text()};
  for (const auto &line : log.entries())
    EXPECT_EQ(line.first, zel::LogLevel::debug) << line.second;
  zel_free(text);
  return e;
}

std::vector<unsigned char> bytes(const std::string &s) {
  return {s.begin(), s.end()};
}

TEST(Base64, EncodeCases) {
  struct Case {
    std::vector<unsigned char> in;
    const char *text;
    const char *printed;
  };
  // Three input bytes make four characters, and the padding line is expected only when the last
  // group is incomplete. For FF FF the 16 bits split into 63, 63 and 60 (the last four bits with
  // two zero bits added), giving "//8" and one "=".
  const Case cases[] = {
      {{}, "", ""},
      {{0x00}, "AA==", "padding! 1\n"},
      {{0x03}, "Aw==", "padding! 4\n"},
      {{0xFF, 0xFF}, "//8=", "padding! 20\n"},
      {{0x41, 0x42}, "QUI=", "padding! 7\n"},
      {bytes("abc"), "YWJj", ""},
      {bytes("hello world"), "aGVsbG8gd29ybGQ=", "padding! 9\n"},
      {{0xFB, 0xFF, 0xBF}, "+/+/", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const Encoded e = encode(c.in);
    EXPECT_EQ(e.text, c.text);
    EXPECT_EQ(e.length, e.text.size() + 1);
    EXPECT_EQ(e.printed, c.printed);
  }
}

TEST(Base64, KeyAndIvSizes) {
  // Both sizes leave one byte over after whole groups of three, hence "==": 16 bytes make 6 groups
  // or 24 characters, 256 make 86 groups or 344.
  for (auto [n, chars] : {std::pair{16u, 24u}, std::pair{256u, 344u}}) {
    std::vector<unsigned char> in(n);
    // 37 is odd, so for n = 256 the low byte of i * 37 + 11 takes each of the 256 values once.
    for (uint32_t i = 0; i < n; ++i)
      in[i] = static_cast<unsigned char>(i * 37 + 11);
    const Encoded e = encode(in);
    EXPECT_EQ(e.text.size(), chars);
    EXPECT_EQ(e.length, chars + 1);
    EXPECT_EQ(e.text.substr(chars - 2), "==");
    // Round trip through the decoder.
    uint32_t out_len = 0;
    unsigned char *out = base64_decode(&out_len, UINT32_MAX, e.text.c_str());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(out, out + out_len), in);
    zel_free(out);
  }
}

TEST(Base64, EncodeAlwaysPads) {
  for (uint32_t n = 0; n < 12; ++n) {
    const Encoded e = encode(std::vector<unsigned char>(n, 0x5A));
    EXPECT_EQ(e.text.size() % 4, 0u) << n;
    EXPECT_EQ(e.text.size() / 4, (n + 2) / 3) << n;
    if (n % 3 != 0) {
      EXPECT_EQ(e.text.back(), '=') << n;
    }
  }
}

TEST(Base64, DecodeCases) {
  struct Case {
    const char *text;
    uint32_t max_len;
    bool ok;
    std::vector<unsigned char> out;
  };
  const Case cases[] = {
      {"QQ==", UINT32_MAX, true, {0x41}},
      {"QUI=", UINT32_MAX, true, {0x41, 0x42}},
      {"QUJD", UINT32_MAX, true, {0x41, 0x42, 0x43}},
      {"//8=", UINT32_MAX, true, {0xFF, 0xFF}},
      {"", UINT32_MAX, true, {}},
      {"QR==", UINT32_MAX, false, {}},     // bits under "==" set
      {"QUJ=", UINT32_MAX, false, {}},     // bits under "=" set
      {"QQ=", UINT32_MAX, false, {}},      // length 3
      {"QQ==\r\n", UINT32_MAX, false, {}}, // length 6
      {"QU I", UINT32_MAX, false, {}},     // blank outside the alphabet
      {"Q=Q=", UINT32_MAX, false, {}},     // "=" inside
      {"====", UINT32_MAX, false, {}},
      {"QUJDQQ==", 4, true, {0x41, 0x42, 0x43}}, // only the prefix
      {"QUJDQQ==", 6, false, {}},                // prefix of length 6
      {"QUJDQQ==", 0, true, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " max " + std::to_string(c.max_len));
    zel::test::LogCapture log;
    uint32_t len = 99;
    unsigned char *out = base64_decode(&len, c.max_len, c.text);
    EXPECT_EQ(log.text(), ""); // the decoder logs nothing
    // Success is told by the pointer, since an empty result also has length 0: an empty text and a
    // maximum of 0 must both give a non-null pointer.
    EXPECT_EQ(out != nullptr, c.ok);
    if (out) {
      EXPECT_EQ(std::vector<unsigned char>(out, out + len), c.out);
    } else {
      EXPECT_EQ(len, 0u);
    }
    zel_free(out);
  }
}

TEST(Base64, AllocationFailures) {
  zel::test_fail_allocations_after(0);
  uint32_t len = 99;
  EXPECT_EQ(zel_base64_encode(&len, 3, "abc"), nullptr);
  EXPECT_EQ(len, 0u);
  len = 99;
  EXPECT_EQ(base64_decode(&len, 4, "QQ=="), nullptr);
  EXPECT_EQ(len, 0u);
  zel::test_fail_allocations_after(-1);
}

TEST(Base64, OversizedInputIsRefused) {
  uint32_t len = 99;
  // 4294967295 bytes would need 1431655765 groups, or 5726623060 characters, and only one byte
  // stands behind this pointer.
  unsigned char one = 0;
  // A text for this many bytes would not have a 32-bit length; nothing is read.
  EXPECT_EQ(zel_base64_encode(&len, UINT32_MAX, &one), nullptr);
  EXPECT_EQ(len, 0u);
}

} // namespace
