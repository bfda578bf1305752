// Answers a speaker that asks for a password: parses the challenge of a 401
// reply (WWW-Authenticate, Digest or Basic) and computes the Authorization
// value of each later request. Pure functions apart from the record that
// keeps the password, which wipes it when it goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zel {

enum class AuthScheme { basic, digest };

struct AuthChallenge {
  AuthScheme scheme = AuthScheme::digest;
  std::string realm;
  std::string nonce;
};

// The challenge of a WWW-Authenticate value ("Digest realm=\"r\",
// nonce=\"n\"" or "Basic realm=\"r\""; scheme names and parameter names in
// any case, values quoted or bare). Nullopt for another scheme, or a Digest
// challenge without a nonce.
std::optional<AuthChallenge> parse_www_authenticate(std::string_view value);

// Lower-case hex MD5 of `text`.
std::string md5_hex(std::string_view text);

// The Digest response MD5(HA1:nonce:HA2), HA1 = MD5(user:realm:password),
// HA2 = MD5(method:uri), every hash as lower-case hex.
std::string digest_response(std::string_view user, std::string_view realm, std::string_view password,
                            std::string_view method, std::string_view uri, std::string_view nonce);

// The user name the library gives: speakers of this kind ask for a
// password only.
inline constexpr std::string_view kAuthUser = "zelcast";

// A password and the challenge it answers; the password is wiped when the
// record goes.
class RtspAuth {
public:
  RtspAuth(AuthChallenge challenge, std::string_view password);
  ~RtspAuth();
  RtspAuth(const RtspAuth &) = delete;
  RtspAuth &operator=(const RtspAuth &) = delete;

  // The Authorization value for one request.
  std::string header(std::string_view method, std::string_view uri) const;

private:
  AuthChallenge challenge_;
  std::string password_;
};

} // namespace zel
