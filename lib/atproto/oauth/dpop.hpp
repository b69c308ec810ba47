// DPoP (RFC 9449): the P-256 key a login binds its tokens to, its JSON Web
// Key form (RFC 7517/7518), and the ES256-signed proof JWT that goes with each
// request. The client's side only: checking a proof is the server's business.
// Sending requests and nonce handling live elsewhere.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rt/error.hpp"

namespace atproto::oauth {

// An elliptic-curve JSON Web Key. `d` (the private scalar) is present in the
// private form only. Coordinates and scalar are base64url without padding.
struct Jwk {
  std::string kty = "EC";
  std::string crv = "P-256";
  std::string x;
  std::string y;
  std::optional<std::string> d;

  Jwk public_part() const { return Jwk{kty, crv, x, y, std::nullopt}; }

  friend bool operator==(const Jwk&, const Jwk&) = default;
};

// Members in the order "kty", "crv", "x", "y", then "d" when present.
void to_json(nlohmann::ordered_json& json, const Jwk& jwk);
// An object with text members "kty", "crv", "x", "y" and optionally "d";
// other members are ignored. Anything else gives nothing.
std::optional<Jwk> parse_jwk(const nlohmann::ordered_json& json);

// A P-256 private key. Copies share the same key.
class DpopKey {
 public:
  // A fresh key from the operating system's random source.
  static rt::Result<DpopKey> generate();
  // The key of a private JWK: P-256, with "d" that matches "x" and "y".
  static rt::Result<DpopKey> from_jwk(const Jwk& jwk);

  const Jwk& private_jwk() const { return jwk_; }
  Jwk public_jwk() const { return jwk_.public_part(); }

  // ES256 signature of `data`: the 64 bytes r || s of JOSE, not DER.
  rt::Result<std::string> sign(std::string_view data) const;

 private:
  DpopKey(std::shared_ptr<EVP_PKEY> key, Jwk jwk) : key_(std::move(key)), jwk_(std::move(jwk)) {}

  std::shared_ptr<EVP_PKEY> key_;
  Jwk jwk_;
};

// What one proof is about.
struct DpopProofRequest {
  std::string method;  // "htm", e.g. "POST"
  std::string url;     // "htu"; its query and fragment are left out of the proof
  std::optional<std::string> nonce;         // the server's last nonce, when one is held
  std::optional<std::string> access_token;  // gives the "ath" claim
};

// base64url(SHA-256(access token)), the "ath" claim.
std::string access_token_hash(std::string_view access_token);

// A compact JWS: header {"typ":"dpop+jwt","alg":"ES256","jwk":<public key>},
// claims "jti" (random), "htm", "htu", "iat" (seconds), then "nonce" and "ath"
// when given.
rt::Result<std::string> make_dpop_proof(
    const DpopKey& key, const DpopProofRequest& request,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace atproto::oauth
