// Proof Key for Code Exchange (RFC 7636) with the S256 method, and the other
// random texts one login draws: its `state` and the session id.
#pragma once

#include <string>
#include <string_view>

#include "rt/error.hpp"

namespace atproto::oauth {

struct Pkce {
  std::string verifier;   // stays with the client, sent with the token request
  std::string challenge;  // sent with the authorization request
};

// The S256 challenge of a verifier: base64url(SHA-256(verifier)).
std::string pkce_s256_challenge(std::string_view verifier);

// A fresh verifier of 43 characters from the unreserved alphabet (32 random
// bytes in base64url) and its S256 challenge.
rt::Result<Pkce> generate_pkce();

// A fresh `state` for one authorization request (24 random bytes, 32 characters).
rt::Result<std::string> generate_state();

// A fresh session id (16 random bytes, 22 characters).
rt::Result<std::string> generate_session_id();

}  // namespace atproto::oauth
