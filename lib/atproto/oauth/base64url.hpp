// Base64url without padding (RFC 4648 section 5), the alphabet of JOSE
// objects, PKCE values and the random texts of an OAuth login.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace atproto::oauth {

std::string base64url_encode(std::string_view bytes);

// Strict decoding: only the url-safe alphabet, no padding, no blanks, and no
// stray bits in the last character. Anything else gives nothing.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace atproto::oauth
