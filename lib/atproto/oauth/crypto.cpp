/*
 * Wraps OpenSSL for the two shared primitives: a SHA-256 digest that treats failure as exhausted
 * memory or a broken library, and random bytes that report generator failure as an error result.
 * random_token is random_bytes plus base64url encoding.
 */
#include "atproto/oauth/crypto.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

#include "atproto/c_libraries.hpp"
#include "atproto/oauth/base64url.hpp"
#include "rt/out_of_memory.hpp"
#include "rt/try.hpp"

namespace atproto::oauth {

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    if (openssl_ran_out_of_memory()) rt::out_of_memory();
    // SHA-256 is built into every OpenSSL 3; failing here means a broken install.
    throw std::runtime_error("SHA-256 is not available");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

rt::Result<std::string> random_bytes(std::size_t count) {
  RT_TRY(start_c_libraries());
  std::string bytes(count, '\0');
  // RAND_bytes takes an int length, so counts above INT_MAX are refused before the cast rather
  // than truncated.
  if (count > static_cast<std::size_t>(INT_MAX) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    if (openssl_ran_out_of_memory()) rt::out_of_memory();
    // Keeps this failure's reasons off the thread's error queue for later calls.
    ERR_clear_error();
    return rt::fail("random number generator failed");
  }
  return bytes;
}

rt::Result<std::string> random_token(std::size_t byte_count) {
  auto bytes = random_bytes(byte_count);
  RT_TRY(bytes);
  return base64url_encode(*bytes);
}

}  // namespace atproto::oauth
