// Who the OAuth client is to an authorization server. pellarin is a loopback
// client (RFC 8252; the AT Protocol's "http://localhost" client): it has no
// published metadata document and no key set, so its client id itself
// carries its redirect URIs and scopes, and it authenticates by that id
// alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace atproto::oauth {

// The scopes of a space-separated text, in order ("a  b" gives a, b).
std::vector<std::string> parse_scopes(std::string_view text);
// The scopes joined by single blanks.
std::string join_scopes(const std::vector<std::string>& scopes);
// "atproto transition:generic": what the client asks for unless told otherwise.
std::vector<std::string> default_scopes();

// "http://" + host + ":" + port + "/oauth/callback".
std::string loopback_redirect_uri(std::string_view host, std::uint16_t port);

// "http://localhost/", then, when there is anything to say, "?" and the
// form-encoded pairs: one "redirect_uri" per redirect URI (its scheme set to
// http and its host to 127.0.0.1), then "scope" with the scopes joined by a
// blank.
std::string loopback_client_id(const std::vector<std::string>& redirect_uris,
                               const std::vector<std::string>& scopes);

struct ClientMetadata {
  std::string client_id;
  std::vector<std::string> redirect_uris;
  std::vector<std::string> grant_types;
  std::vector<std::string> scopes;
};

// The metadata of a loopback client with these redirect URIs (none: the two
// defaults "http://127.0.0.1" and "http://[::1]") and scopes; grant types
// authorization code and refresh token.
ClientMetadata loopback_client_metadata(std::vector<std::string> redirect_uris, std::vector<std::string> scopes);

}  // namespace atproto::oauth
