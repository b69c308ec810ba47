#include "atproto/oauth/client_metadata.hpp"

#include "atproto/curl_checks.hpp"
#include "atproto/url.hpp"

namespace atproto::oauth {
namespace {

// The redirect URI as the client id states it: whatever host the server is
// reached under, a loopback redirect goes to http://127.0.0.1 (RFC 8252
// section 7.3). A text that is no URL is left as it is.
std::string as_loopback_redirect(const std::string& uri) {
  curl::UrlHandle url = curl::new_url();
  if (curl::set_part(url.get(), CURLUPART_URL, uri.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl::set_part(url.get(), CURLUPART_SCHEME, "http", CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl::set_part(url.get(), CURLUPART_HOST, "127.0.0.1", 0) != CURLUE_OK) {
    return uri;
  }
  curl::Text text;
  if (curl::get_part(url.get(), CURLUPART_URL, text, 0) != CURLUE_OK) return uri;
  return text.get();
}

}  // namespace

std::vector<std::string> parse_scopes(std::string_view text) {
  std::vector<std::string> scopes;
  while (!text.empty()) {
    const auto blank = text.find(' ');
    // A blank at position 0 is an empty piece and adds nothing: for "a  b" the passes add "a",
    // skip the second blank, then add "b".
    if (blank != 0) scopes.emplace_back(text.substr(0, blank));
    if (blank == std::string_view::npos) break;
    text.remove_prefix(blank + 1);
  }
  return scopes;
}

std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string text;
  for (const auto& scope : scopes) {
    if (!text.empty()) text += ' ';
    text += scope;
  }
  return text;
}

std::vector<std::string> default_scopes() { return parse_scopes("atproto transition:generic"); }

std::string loopback_redirect_uri(std::string_view host, std::uint16_t port) {
  return "http://" + std::string(host) + ":" + std::to_string(port) + "/oauth/callback";
}

std::string loopback_client_id(const std::vector<std::string>& redirect_uris,
                               const std::vector<std::string>& scopes) {
  std::string query;
  auto add = [&query](std::string_view name, std::string_view value) {
    if (!query.empty()) query += '&';
    query += name;
    query += '=';
    query += form_encode(value);
  };
  for (const auto& uri : redirect_uris) add("redirect_uri", as_loopback_redirect(uri));
  if (!scopes.empty()) add("scope", join_scopes(scopes));
  std::string id = "http://localhost/";
  if (!query.empty()) id += "?" + query;
  return id;
}

ClientMetadata loopback_client_metadata(std::vector<std::string> redirect_uris, std::vector<std::string> scopes) {
  if (redirect_uris.empty()) redirect_uris = {"http://127.0.0.1", "http://[::1]"};
  ClientMetadata metadata;
  metadata.client_id = loopback_client_id(redirect_uris, scopes);
  metadata.redirect_uris = std::move(redirect_uris);
  metadata.grant_types = {"authorization_code", "refresh_token"};
  metadata.scopes = std::move(scopes);
  return metadata;
}

}  // namespace atproto::oauth
