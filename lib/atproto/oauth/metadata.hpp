// What an OAuth client learns about the servers of an account before it
// sends anything: the PDS's protected-resource metadata (which authorization
// server issues its tokens) and that server's metadata (RFC 8414), each read
// from its well-known address and checked.
//
// Tokens and keys go only where these documents point, so every address
// must be https; plain http is accepted only for a host on the loopback
// (127.0.0.1, ::1, localhost), where nothing crosses a network.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atproto/http_client.hpp"
#include "atproto/url.hpp"
#include "rt/error.hpp"

namespace atproto::oauth {

inline constexpr std::string_view protected_resource_path = "/.well-known/oauth-protected-resource";
inline constexpr std::string_view authorization_server_path = "/.well-known/oauth-authorization-server";

// "127.0.0.1" (and the rest of 127.0.0.0/8), "[::1]" or "localhost".
bool is_loopback_host(std::string_view host);

// `text` as a URL when it is https, or http to a loopback host; otherwise
// fails with "insecure URL: <text>" (or the URL parser's reason).
rt::Result<Url> secure_url(std::string_view text);

// The scheme, host and port of a URL, e.g. "https://pds.example.com"
// (no trailing "/"): the base of its well-known documents.
std::string url_origin(const Url& url);

struct ProtectedResourceMetadata {
  std::string resource;
  std::vector<std::string> authorization_servers;  // at least one
};

struct AuthorizationServerMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> pushed_authorization_request_endpoint;
  bool require_pushed_authorization_requests = false;
  std::optional<std::string> revocation_endpoint;
  bool authorization_response_iss_parameter_supported = false;
};

// Reads a protected-resource document of the resource at `origin`: an object
// whose `resource` names that origin and whose `authorization_servers` is a
// non-empty list of texts.
rt::Result<ProtectedResourceMetadata> parse_protected_resource_metadata(std::string_view body,
                                                                        std::string_view origin);

// Reads an authorization server document fetched for `issuer`: its `issuer`
// must be that very text (RFC 8414 section 3.3), and its authorization and
// token endpoints (and the pushed authorization request and revocation
// endpoints when named) must be secure URLs.
rt::Result<AuthorizationServerMetadata> parse_authorization_server_metadata(std::string_view body,
                                                                            std::string_view issuer);

// GET <origin of pds>/.well-known/oauth-protected-resource. Failures:
// "resolver error" with the reason as its cause.
asio::awaitable<rt::Result<ProtectedResourceMetadata>> fetch_protected_resource_metadata(
    std::shared_ptr<HttpTransport> http, Url pds);

// GET <issuer>/.well-known/oauth-authorization-server. `issuer` must be a
// secure URL. Failures: "resolver error" with the reason as its cause.
asio::awaitable<rt::Result<AuthorizationServerMetadata>> fetch_authorization_server_metadata(
    std::shared_ptr<HttpTransport> http, std::string issuer);

}  // namespace atproto::oauth
