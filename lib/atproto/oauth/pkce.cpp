/*
 * Draws the PKCE verifier, the login `state` and the session id as random tokens, and derives the
 * S256 challenge by hashing the verifier and base64url-encoding the digest.
 */
#include "atproto/oauth/pkce.hpp"

#include "atproto/oauth/base64url.hpp"
#include "atproto/oauth/crypto.hpp"
#include "rt/try.hpp"

namespace atproto::oauth {

std::string pkce_s256_challenge(std::string_view verifier) {
  return base64url_encode(sha256(verifier));
}

rt::Result<Pkce> generate_pkce() {
  auto verifier = random_token(32);
  RT_TRY(verifier);
  std::string challenge = pkce_s256_challenge(*verifier);
  return Pkce{std::move(*verifier), std::move(challenge)};
}

rt::Result<std::string> generate_state() { return random_token(24); }

rt::Result<std::string> generate_session_id() { return random_token(16); }

}  // namespace atproto::oauth
