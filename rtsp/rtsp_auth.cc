// Authorization for speakers with a password: the challenge parser, MD5
// Digest (RFC 2617 without qop) and Basic.
#include "rtsp/rtsp_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <memory>

#include "crypto/base64.h"
#include "runtime/memory.h"

namespace zel {
namespace {

// Lengths are compared first, so a mere prefix never matches. The casts to unsigned char keep
// bytes above 127 from reaching tolower as negative values, which would be undefined.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Commas count as blanks here, so the parameter loop needs no separate step for separators and
// passes over empty list elements.
void skip_space(std::string_view &s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == ','))
    s.remove_prefix(1);
}

// The stop character stays in `s`, where the caller inspects it. Without a stop the whole rest is
// taken. The token is a view into the caller's text, not a copy.
std::string_view take_token(std::string_view &s, std::string_view stops) {
  size_t n = 0;
  while (n < s.size() && stops.find(s[n]) == std::string_view::npos)
    ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// One value, quoted (with backslash escapes) or bare up to the next comma.
std::string take_value(std::string_view &s) {
  std::string value;
  if (s.empty() || s.front() != '"') {
    std::string_view bare = take_token(s, ", \t");
    return std::string(bare);
  }
  s.remove_prefix(1);
  while (!s.empty() && s.front() != '"') {
    // Drops the backslash so that the character behind it is taken literally: "a\"b" gives a"b. A
    // backslash that is the last character is kept, because push_back below needs a character to
    // read.
    if (s.front() == '\\' && s.size() > 1) s.remove_prefix(1);
    value.push_back(s.front());
    s.remove_prefix(1);
  }
  // Skips the closing quote; if the text ended without one, what was collected still counts as the
  // value.
  if (!s.empty()) s.remove_prefix(1);
  return value;
}

// A quoted-string of the header: quotes and backslashes escaped, line
// breaks (which would end the header) dropped.
std::string quoted(std::string_view v) {
  std::string out = "\"";
  for (char ch : v) {
    if (ch == '\r' || ch == '\n') continue;
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

std::string basic_credentials(std::string_view user, std::string_view password) {
  std::string plain;
  // Reserving the full size up front keeps the appends from reallocating, which would leave a copy
  // of the password in freed memory that the wipe below cannot reach.
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  uint32_t len = 0;
  char *b64 = zel_base64_encode(&len, static_cast<uint32_t>(plain.size()),
                                reinterpret_cast<const unsigned char *>(plain.data()));
  // Wiped before the null check, so the plain text goes on both paths. The Base64 copy is wiped
  // too, since it decodes straight back to the password.
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!b64) return {};
  std::string out = "Basic ";
  out.append(b64);
  OPENSSL_cleanse(b64, len);
  zel_free(b64);
  return out;
}

} // namespace

std::optional<AuthChallenge> parse_www_authenticate(std::string_view value) {
  skip_space(value);
  AuthChallenge c;
  std::string_view scheme = take_token(value, " \t");
  if (iequals(scheme, "Digest"))
    c.scheme = AuthScheme::digest;
  else if (iequals(scheme, "Basic"))
    c.scheme = AuthScheme::basic;
  else
    return std::nullopt;
  // Each pass consumes at least one character, either a name or a leading '=', so malformed input
  // still ends the loop. Parameters other than realm and nonce are read in full, so that commas
  // inside their quotes do not split them, and then dropped. A repeated parameter overwrites the
  // earlier one.
  for (skip_space(value); !value.empty(); skip_space(value)) {
    std::string_view name = take_token(value, "=, \t");
    if (value.empty() || value.front() != '=') continue;
    value.remove_prefix(1);
    std::string v = take_value(value);
    if (iequals(name, "realm"))
      c.realm = std::move(v);
    else if (iequals(name, "nonce"))
      c.nonce = std::move(v);
  }
  if (c.scheme == AuthScheme::digest && c.nonce.empty()) return std::nullopt;
  return c;
}

std::string md5_hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: the byte 0x3f becomes "3f", and the 16 bytes of an MD5 become 32
    // characters.
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 15];
  }
  OPENSSL_cleanse(md, sizeof md);
  return out;
}

std::string digest_response(std::string_view user, std::string_view realm, std::string_view password,
                            std::string_view method, std::string_view uri, std::string_view nonce) {
  std::string a1;
  a1.append(user).append(":").append(realm).append(":").append(password);
  std::string ha1 = md5_hex(a1);
  OPENSSL_cleanse(a1.data(), a1.size());
  std::string a2;
  a2.append(method).append(":").append(uri);
  std::string ha2 = md5_hex(a2);
  std::string joined = ha1;
  joined.append(":").append(nonce).append(":").append(ha2);
  OPENSSL_cleanse(ha1.data(), ha1.size());
  // HA1 stands in for the password within its realm: no copy stays.
  std::string response = md5_hex(joined);
  OPENSSL_cleanse(joined.data(), joined.size());
  return response;
}

RtspAuth::RtspAuth(AuthChallenge challenge, std::string_view password)
    : challenge_(std::move(challenge)), password_(password) {}

RtspAuth::~RtspAuth() {
  OPENSSL_cleanse(password_.data(), password_.size());
}

// Digest has to be computed anew for each request because the response covers the method and the
// URI; the Basic value is the same for all.
std::string RtspAuth::header(std::string_view method, std::string_view uri) const {
  if (challenge_.scheme == AuthScheme::basic) return basic_credentials(kAuthUser, password_);
  std::string out = "Digest username=";
  out.append(quoted(kAuthUser));
  out.append(", realm=").append(quoted(challenge_.realm));
  out.append(", nonce=").append(quoted(challenge_.nonce));
  out.append(", uri=").append(quoted(uri));
  // The hash takes the realm and nonce in their unescaped form; quoted() only serves their
  // transport in the header.
  out.append(", response=")
      .append(quoted(digest_response(kAuthUser, challenge_.realm, password_, method, uri, challenge_.nonce)));
  return out;
}

} // namespace zel
