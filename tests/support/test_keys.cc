// Generates the RSA key pairs that the tests hand to the library.
#include "tests/support/test_keys.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

namespace zel::test {

std::string make_rsa_key_pem() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) return {};
  // "type-specific" structure in PEM is the traditional PKCS#1 form.
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> enc(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), OSSL_KEYMGMT_SELECT_ALL, "PEM", "type-specific", nullptr),
      OSSL_ENCODER_CTX_free);
  if (!enc) return {};
  unsigned char *data = nullptr;
  size_t len = 0;
  if (OSSL_ENCODER_to_data(enc.get(), &data, &len) != 1) return {};
  std::string pem(reinterpret_cast<char *>(data), len);
  OPENSSL_free(data);
  return pem;
}

const std::string &shared_rsa_key_pem() {
  static const std::string pem = make_rsa_key_pem();
  return pem;
}

} // namespace zel::test
