// The ways `get` and `put` obtain a session: none, an app password (given or
// prompted), or the OAuth loopback login.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "atproto/app_password_session.hpp"
#include "atproto/session.hpp"
#include "rt/error.hpp"

namespace pellarin {

using atproto::AppPasswordSession;

// A session without a login, with its own HTTP client; until an endpoint is
// set its calls would go to the compiled-in default service.
AppPasswordSession new_unauthenticated_session();

// Points the session's calls at the PDS `endpoint` (a URL text).
void point_session_at_pds(AppPasswordSession& session, std::string endpoint);

// com.atproto.server.createSession at `endpoint` (used as given: no identity
// lookup) with the identifier and password exactly as typed. The failure's
// text is the login error's own, without causes.
asio::awaitable<rt::Result<AppPasswordSession>> log_in_with_app_password(std::string endpoint,
                                                                         std::string identifier,
                                                                         std::string password);

// A session obtained through the OAuth loopback login. Not built yet: the
// login below always fails, so no value of this type is ever made, and its
// session operations fail honestly should one be used.
class OAuthSession {
 public:
  OAuthSession() = default;
};

atproto::CallOptions session_call_options(const OAuthSession& session);
std::string session_endpoint(const OAuthSession& session);
std::optional<atproto::AuthToken> session_token(const OAuthSession& session);
atproto::XrpcCallError invalid_endpoint_error(const OAuthSession& session, atproto::UrlError error);
asio::awaitable<atproto::XrpcOutcome> send_prepared_request(OAuthSession& session, atproto::HttpRequest request);
bool is_token_refused(const OAuthSession& session, const atproto::XrpcOutcome& outcome);
asio::awaitable<std::expected<atproto::AuthToken, atproto::XrpcCallError>> refresh_session_tokens(
    OAuthSession& session, std::optional<atproto::AuthToken> refused);
std::optional<atproto::Did> session_account_did(const OAuthSession& session);

// Logs in anew through the browser; the session is kept in the store file.
asio::awaitable<rt::Result<OAuthSession>> log_in_with_oauth(std::string store, std::string handle);

}  // namespace pellarin
