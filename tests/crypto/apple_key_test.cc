// The RSA key object and the key text setting, with a key made at run time.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "crypto/apple_key.h"

#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "runtime/memory.h"
#include "tests/support/test_keys.h"

namespace {

struct KeyTest : ::testing::Test {
  void TearDown() override { zelcast_set_key_text(nullptr); }
};

TEST_F(KeyTest, NoSettingGivesObjectWithoutKey) {
  zelcast_set_key_text(nullptr);
  auto key = zel::Ref<apple_key>::adopt(apple_key_new());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->ref_count, 1u);
  EXPECT_EQ(apple_key_get_private_key(key.get()), nullptr);
}

TEST_F(KeyTest, TextThatIsNotAKeyGivesNullHandle) {
  for (const char *text :
       {"", "not a key", "-----BEGIN RSA PRIVATE KEY-----\r\nAAAA\r\n-----END RSA PRIVATE KEY-----"}) {
    SCOPED_TRACE(text);
    ASSERT_EQ(zelcast_set_key_text(text), 0u);
    auto key = zel::Ref<apple_key>::adopt(apple_key_new());
    ASSERT_TRUE(key);
    EXPECT_EQ(apple_key_get_private_key(key.get()), nullptr);
  }
}

// The handle wraps a session key as session setup does: OAEP into RSA_size
// bytes, and the private half unwraps it again.
TEST_F(KeyTest, GeneratedKeyWrapsAnAesKey) {
  const std::string &pem = zel::test::shared_rsa_key_pem();
  ASSERT_FALSE(pem.empty());
  ASSERT_EQ(zelcast_set_key_text(pem.c_str()), 0u);
  auto key = zel::Ref<apple_key>::adopt(apple_key_new());
  RSA *rsa = apple_key_get_private_key(key.get());
  ASSERT_NE(rsa, nullptr);
  ASSERT_EQ(RSA_size(rsa), 256);
  const unsigned char aes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  unsigned char wrapped[256], unwrapped[256];
  ASSERT_EQ(RSA_public_encrypt(sizeof aes, aes, wrapped, rsa, RSA_PKCS1_OAEP_PADDING), 256);
  ASSERT_EQ(RSA_private_decrypt(256, wrapped, unwrapped, rsa, RSA_PKCS1_OAEP_PADDING), 16);
  EXPECT_EQ(std::memcmp(aes, unwrapped, 16), 0);
}

TEST_F(KeyTest, SettingIsCopiedAndCanBeCleared) {
  std::string pem = zel::test::shared_rsa_key_pem();
  ASSERT_EQ(zelcast_set_key_text(pem.c_str()), 0u);
  pem.assign(pem.size(), 'x'); // the library holds its own copy
  {
    auto key = zel::Ref<apple_key>::adopt(apple_key_new());
    EXPECT_NE(apple_key_get_private_key(key.get()), nullptr);
  }
  zelcast_set_key_text(nullptr);
  auto key = zel::Ref<apple_key>::adopt(apple_key_new());
  EXPECT_EQ(apple_key_get_private_key(key.get()), nullptr);
}

TEST_F(KeyTest, SharedObjectKeepsKeyUntilLastRelease) {
  zelcast_set_key_text(zel::test::shared_rsa_key_pem().c_str());
  apple_key *key = apple_key_new();
  ASSERT_EQ(apple_key_clone(key), key);
  apple_key_release(key);
  EXPECT_EQ(key->ref_count, 1u);
  RSA *rsa = apple_key_get_private_key(key);
  ASSERT_NE(rsa, nullptr);
  EXPECT_EQ(RSA_size(rsa), 256);
  apple_key_release(key);
}

// Objects made while another thread sets and clears the text are always
// made, any key they hold is the whole 2,048-bit one, and the setting left at
// the end is the one the next object gets (ThreadSanitizer checks the rest).
TEST_F(KeyTest, SettingAndParsingFromSeveralThreads) {
  const std::string &pem = zel::test::shared_rsa_key_pem();
  auto setter = [&] {
    for (int i = 0; i < 50; ++i)
      EXPECT_EQ(zelcast_set_key_text(i % 2 ? pem.c_str() : nullptr), 0u);
  };
  std::atomic<int> torn{0};
  auto reader = [&] {
    for (int i = 0; i < 50; ++i) {
      apple_key *key = apple_key_new();
      if (!key) {
        ++torn;
        continue;
      }
      if (RSA *rsa = apple_key_get_private_key(key)) {
        if (RSA_size(rsa) != 256) ++torn;
      }
      apple_key_release(key);
    }
  };
  std::thread a(setter), b(reader), c(reader);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(torn.load(), 0);
  auto last = zel::Ref<apple_key>::adopt(apple_key_new());
  ASSERT_TRUE(last);
  EXPECT_NE(apple_key_get_private_key(last.get()), nullptr) << "the last setting (i = 49) is the key";
}

TEST_F(KeyTest, AllocationFailures) {
  zel::test_fail_allocations_after(0);
  EXPECT_EQ(apple_key_new(), nullptr);
  EXPECT_EQ(zelcast_set_key_text("text"), 10u);
  zel::test_fail_allocations_after(-1);
}

} // namespace
