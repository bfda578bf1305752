// RSA keys made at run time for the tests: no key is stored in the tree.
#pragma once

#include <string>

namespace zel::test {

// A fresh 2048-bit RSA private key as PKCS#1 PEM text ("-----BEGIN RSA
// PRIVATE KEY-----"). Empty on failure. Generating takes a moment; suites
// that need one key for all their tests should keep it in a static.
std::string make_rsa_key_pem();

// The same key for every caller in this process, made on first use.
const std::string &shared_rsa_key_pem();

} // namespace zel::test
