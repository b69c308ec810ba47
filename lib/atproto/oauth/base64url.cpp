/*
 * Both directions delegate to the rt base64 code with the url-safe alphabet.
 */
#include "atproto/oauth/base64url.hpp"

#include "rt/base64.hpp"

namespace atproto::oauth {

std::string base64url_encode(std::string_view bytes) { return rt::base64_encode(bytes, rt::Base64Alphabet::Url); }

std::optional<std::string> base64url_decode(std::string_view text) {
  // These rules refuse padding and nonzero leftover bits in the last character, and allow an empty
  // text.
  static constexpr rt::Base64Rules jose{.alphabet = rt::Base64Alphabet::Url,
                                        .padding = rt::Base64Padding::Absent,
                                        .zero_unused_bits = true,
                                        .allow_empty = true};
  return rt::decode_base64<std::string>(text, jose);
}

}  // namespace atproto::oauth
