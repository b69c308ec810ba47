// The OAuth session: a logged-in account whose XRPC calls carry the access
// token as "DPoP <token>" and a DPoP proof bound to it (RFC 9449), the second
// session kind beside the app-password session (session.hpp). A PDS that
// asks for a nonce gets one resend with it; the nonce is kept for the next
// call. When the PDS refuses the token, the session takes the tokens saved in
// the store if they last, else renews them with the refresh-token grant and
// saves them back (client.hpp).
//
// The session's data is the "OAuth" record of the store file; it is guarded
// by a lock that is never held across a wait.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "atproto/http_client.hpp"
#include "atproto/oauth/client.hpp"
#include "atproto/oauth/records.hpp"
#include "atproto/session.hpp"
#include "atproto/syntax.hpp"
#include "atproto/xrpc.hpp"
#include "rt/error.hpp"

namespace atproto::oauth {

class OAuthSession {
 public:
  OAuthSession(OAuthSession&&) noexcept;
  OAuthSession& operator=(OAuthSession&&) noexcept;
  ~OAuthSession();

  // A copy of the session's data as it stands.
  OAuthSessionRecord data() const;

  // The session kind's operations (session.hpp).
  friend CallOptions session_call_options(const OAuthSession& session);
  friend std::string session_endpoint(const OAuthSession& session);
  friend std::optional<AuthToken> session_token(const OAuthSession& session);
  // "transport error" with the URL parser's reason as its cause.
  friend XrpcCallError invalid_endpoint_error(const OAuthSession& session, UrlError error);
  friend asio::awaitable<XrpcOutcome> send_prepared_request(OAuthSession& session, HttpRequest request);
  friend bool is_token_refused(const OAuthSession& session, const XrpcOutcome& outcome);
  friend asio::awaitable<std::expected<AuthToken, XrpcCallError>> refresh_session_tokens(
      OAuthSession& session, std::optional<AuthToken> refused);
  friend std::optional<Did> session_account_did(const OAuthSession& session);

  friend asio::awaitable<std::expected<AuthToken, XrpcCallError>> refresh_oauth_session(OAuthSession& session);

 private:
  friend rt::Result<OAuthSession> new_oauth_session(std::shared_ptr<OAuthClient> client, OAuthSessionRecord data);
  struct State;
  explicit OAuthSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The session of a login: `client` is the loopback client that made it (its
// store, HTTP client and client id serve the session). Fails with "dpop
// error" when the record's DPoP key is unusable.
rt::Result<OAuthSession> new_oauth_session(std::shared_ptr<OAuthClient> client, OAuthSessionRecord data);

// The PDS the calls go to: the host URL of the session's data.
std::string oauth_session_service_url(const OAuthSession& session);
// The access token as a DPoP token.
std::optional<AuthToken> oauth_session_dpop_token(const OAuthSession& session);

// Whether a call's outcome says the PDS refused the access token:
// - a 401 whose WWW-Authenticate value (TAB or printable ASCII, at least 5
//   bytes) starts with "DPoP " and holds error="invalid_token";
// - the client's authentication failure for an invalid token;
// - an answer that reads as the XRPC error "InvalidToken".
// "ExpiredToken", other answers and other send failures do not count.
bool is_invalid_dpop_token_challenge(const XrpcOutcome& outcome);

// New tokens for the session (refresh_oauth_session_record), taken into its
// data. A failure is the call's "transport error" with the refresh's error
// as its cause.
asio::awaitable<std::expected<AuthToken, XrpcCallError>> refresh_oauth_session(OAuthSession& session);

static_assert(SessionKind<OAuthSession>);

}  // namespace atproto::oauth
