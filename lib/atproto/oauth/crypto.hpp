// The two primitives the OAuth pieces share: SHA-256 and bytes from the
// operating system's random source (through OpenSSL).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "rt/error.hpp"

namespace atproto::oauth {

// The 32-byte SHA-256 digest of `data`.
std::string sha256(std::string_view data);

// `count` bytes from a cryptographically secure source. Fails only when the
// generator cannot be seeded.
rt::Result<std::string> random_bytes(std::size_t count);

// `byte_count` random bytes written as base64url without padding: the form of
// every random text of a login (state, PKCE verifier, session id, proof id).
rt::Result<std::string> random_token(std::size_t byte_count);

}  // namespace atproto::oauth
