// The server's side of a DPoP proof, as the fake authorization server and
// PDS check one. Written apart from the client's code, with OpenSSL and its
// own base64url: a mistake shared by the client's signing and this checking
// would otherwise pass unseen.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "atproto/oauth/dpop.hpp"
#include "rt/error.hpp"

namespace pellarin::fakes {

// Checks an ES256 signature (64 bytes r || s) over `signing_input` with the
// public P-256 key of a JWK object ("x" and "y").
rt::Result<void> verify_es256(const nlohmann::ordered_json& public_jwk, std::string_view signing_input,
                              std::string_view signature);

// A proof taken apart after its signature was checked against the key in its
// own header.
struct DpopProof {
  nlohmann::ordered_json header;
  nlohmann::ordered_json claims;
  atproto::oauth::Jwk key;
};

// Reads a compact DPoP proof: three base64url parts, a JSON header with
// "typ" "dpop+jwt", "alg" "ES256" and a public EC P-256 "jwk" (no "d"), JSON
// claims, and a signature valid for that key. Checks nothing about the claims.
rt::Result<DpopProof> verify_dpop_proof(std::string_view proof);

// base64url without padding of the SHA-256 of `text`: the "ath" claim of an
// access token, and a JWK thumbprint of its canonical JSON.
std::string sha256_base64url(std::string_view text);

}  // namespace pellarin::fakes
