// The OAuth client of the AT Protocol's OAuth profile: authorization code
// flow with PKCE (RFC 7636), pushed authorization requests (RFC 9126),
// DPoP-bound tokens (RFC 9449) and the issuer check of RFC 9207.
//
// begin_oauth_authorization finds the account's PDS and authorization
// server, pushes the authorization request, keeps what the callback will
// need in the session store and gives the address for the browser.
// finish_oauth_authorization takes the callback's parameters, exchanges the
// code for tokens, checks that they are for the account and from the server
// that hosts it, and saves the session. refresh_oauth_session_record renews
// a session's tokens. What the user sees of the login (the callback server,
// the browser, the printed lines) is the caller's.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atproto/http_client.hpp"
#include "atproto/identity.hpp"
#include "atproto/oauth/client_metadata.hpp"
#include "atproto/oauth/records.hpp"
#include "atproto/oauth/store.hpp"
#include "rt/error.hpp"

namespace atproto::oauth {

// What one authorization asks for beyond the client's defaults. Name it in a
// local before handing it to a coroutine (GCC 12 and aggregate temporaries).
struct AuthorizationOptions {
  std::vector<std::string> scopes;  // empty: the client's scopes
};

// What the authorization server's redirect brings back to the client: the
// callback's query parameters, "+" read as a blank, then percent-decoded.
struct CallbackParameters {
  std::string state;
  std::string code;
  std::string iss;

  friend bool operator==(const CallbackParameters&, const CallbackParameters&) = default;
};

class OAuthClient {
 public:
  OAuthClient(std::shared_ptr<const SessionStoreFile> store, std::shared_ptr<IdentityResolver> resolver,
              std::shared_ptr<HttpTransport> http, ClientMetadata metadata)
      : store_(std::move(store)),
        resolver_(std::move(resolver)),
        http_(std::move(http)),
        metadata_(std::move(metadata)) {}

  const std::shared_ptr<const SessionStoreFile>& store() const { return store_; }
  const std::shared_ptr<IdentityResolver>& resolver() const { return resolver_; }
  const std::shared_ptr<HttpTransport>& http() const { return http_; }
  const ClientMetadata& metadata() const { return metadata_; }

 private:
  std::shared_ptr<const SessionStoreFile> store_;
  std::shared_ptr<IdentityResolver> resolver_;
  std::shared_ptr<HttpTransport> http_;
  ClientMetadata metadata_;
};

// A client over `store` with the default loopback metadata (the default
// scopes, the default redirect URIs).
std::shared_ptr<OAuthClient> new_oauth_client(SessionStoreFile store, std::shared_ptr<IdentityResolver> resolver,
                                              std::shared_ptr<HttpTransport> http);

// A client sharing `base`'s store, resolver and HTTP client, with `metadata`.
std::shared_ptr<OAuthClient> new_loopback_oauth_client(const OAuthClient& base, ClientMetadata metadata);

// From a handle or DID (as typed; "@" and "at://" allowed) to the address
// the user must visit. Resolves handle -> DID -> DID document -> PDS -> its
// protected-resource metadata -> its authorization server's metadata; makes
// a fresh state, PKCE verifier and DPoP key; pushes the authorization
// request (`login_hint` is `input` unchanged) and saves the pending
// authorization under "authreq_" + state.
// Failures: "identity error", "resolver error", "not yet implemented: use
// of PAR is mandatory", "dpop error" (no answer, or no proof), "http
// status: ..." (a refusal), "json error" (an answer of the wrong form), or
// the store's error; each with its causes.
asio::awaitable<rt::Result<std::string>> begin_oauth_authorization(std::shared_ptr<OAuthClient> client,
                                                                   std::string input,
                                                                   AuthorizationOptions options);

// From the callback to a saved session. Failures, besides those above:
// "missing state parameter in callback", "not found", "invalid store",
// "missing `iss` parameter", "issuer mismatch: expected X, got Y",
// "failed to parse DID" and "token response verification failed".
asio::awaitable<rt::Result<OAuthSessionRecord>> finish_oauth_authorization(std::shared_ptr<OAuthClient> client,
                                                                           CallbackParameters parameters);

// The tokens for `current`'s session: the saved session under its key when
// it expires more than 60 seconds from now (no request is made), else new
// tokens from the refresh-token grant for the saved session's refresh token,
// saved in place. Either way the result carries `current`'s nonces (or
// newer ones). Failures: "not
// found" (no entry), "session does not exist" (an entry of another kind),
// "no refresh token available", and the failures above.
asio::awaitable<rt::Result<OAuthSessionRecord>> refresh_oauth_session_record(std::shared_ptr<OAuthClient> client,
                                                                             OAuthSessionRecord current);

// Whether a saved session's tokens can be used as they are at `now`: it
// records an expiry later than now + 60 seconds.
bool is_fresh_enough(const OAuthSessionRecord& saved, std::chrono::system_clock::time_point now);

// The form body of a pushed authorization request, fields in this order:
// client_id, response_type "code", redirect_uri, state, scope,
// code_challenge, code_challenge_method "S256", login_hint.
std::string pushed_authorization_form(const std::string& client_id, const std::string& redirect_uri,
                                      const std::string& state, const std::string& scope,
                                      const std::string& code_challenge, const std::string& login_hint);

// "http status: <code> <reason>", with the OAuth error of the body (its
// `error` and `error_description`) as the cause when there is one.
rt::Error http_status_error(const HttpResponse& answer);

}  // namespace atproto::oauth
