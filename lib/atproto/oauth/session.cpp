/*
 * Wraps an OAuthSessionRecord and its parsed DPoP key for XRPC calls. The record and the call
 * options sit in a heap State behind separate mutexes, so readers get copies and writers replace
 * values under the lock. send_prepared_request reads the stored host nonce, sends through
 * send_with_dpop and stores the nonce the exchange ended with. When a call's token is refused,
 * refresh_session_tokens either returns a token that has changed in the meantime or refreshes the
 * record through the client and replaces it whole.
 */
#include "atproto/oauth/session.hpp"

#include <mutex>
#include <utility>

#include "atproto/oauth/dpop_send.hpp"
#include "rt/text.hpp"

namespace atproto::oauth {
namespace {

// The failure chain of an error value as the causes of a transport error.
XrpcCallError transport_error_of(const rt::Error& error) {
  // The error's own message comes first, then each cause in order.
  std::vector<std::string> causes{error.message()};
  for (const auto& cause : error.causes()) causes.push_back(cause);
  return XrpcCallError::transport(std::move(causes));
}

// The access token an XRPC request carries, for the proof's "ath".
std::optional<std::string> dpop_access_token(const HttpRequest& request) {
  constexpr std::string_view scheme = "DPoP ";
  for (const auto& [name, value] : request.headers) {
    // The header name is matched ignoring case, but the "DPoP " prefix is matched exactly. The
    // first matching header wins. A Bearer Authorization header gives no token, so its proof
    // carries no "ath".
    if (rt::equal_ignoring_case(name, "Authorization") && value.starts_with(scheme)) {
      return value.substr(scheme.size());
    }
  }
  return std::nullopt;
}

}  // namespace

struct OAuthSession::State {
  std::shared_ptr<OAuthClient> client;
  DpopKey key;

  mutable std::mutex data_mutex;
  OAuthSessionRecord data;

  mutable std::mutex options_mutex;
  CallOptions options;
};

OAuthSession::OAuthSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
OAuthSession::OAuthSession(OAuthSession&&) noexcept = default;
OAuthSession& OAuthSession::operator=(OAuthSession&&) noexcept = default;
OAuthSession::~OAuthSession() = default;

rt::Result<OAuthSession> new_oauth_session(std::shared_ptr<OAuthClient> client, OAuthSessionRecord data) {
  // The key is parsed before any session exists, so a bad stored JWK fails with "dpop error" and
  // no session is built.
  auto key = DpopKey::from_jwk(data.dpop_key);
  if (!key) return rt::fail(key.error().context("dpop error"));
  auto state = std::unique_ptr<OAuthSession::State>(
      new OAuthSession::State{std::move(client), std::move(*key), {}, std::move(data), {}, {}});
  return OAuthSession(std::move(state));
}

OAuthSessionRecord OAuthSession::data() const {
  std::lock_guard lock(state_->data_mutex);
  return state_->data;
}

std::string oauth_session_service_url(const OAuthSession& session) { return session.data().host_url; }

std::optional<AuthToken> oauth_session_dpop_token(const OAuthSession& session) {
  return AuthToken::dpop(session.data().access_token);
}

CallOptions session_call_options(const OAuthSession& session) {
  std::lock_guard lock(session.state_->options_mutex);
  return session.state_->options;
}

std::string session_endpoint(const OAuthSession& session) { return oauth_session_service_url(session); }

std::optional<AuthToken> session_token(const OAuthSession& session) { return oauth_session_dpop_token(session); }

XrpcCallError invalid_endpoint_error(const OAuthSession&, UrlError error) {
  return XrpcCallError::transport({std::move(error.message)});
}

asio::awaitable<XrpcOutcome> send_prepared_request(OAuthSession& session, HttpRequest request) {
  std::optional<std::string> nonce;
  {
    std::lock_guard lock(session.state_->data_mutex);
    // An empty stored nonce counts as none held, so the first request to a host goes without a
    // nonce.
    if (!session.state_->data.dpop_host_nonce.empty()) nonce = session.state_->data.dpop_host_nonce;
  }
  std::optional<std::string> access_token = dpop_access_token(request);
  DpopExchange exchange = co_await send_with_dpop(session.state_->client->http(), std::move(request),
                                                  session.state_->key, DpopServer::ResourceServer,
                                                  std::move(nonce), std::move(access_token));
  // Stored even when the send failed, since the exchange still reports the nonce it ended with.
  // The lock is released during the send, so calls running at the same time each store their own
  // nonce, and the last to finish wins.
  if (exchange.nonce) {
    std::lock_guard lock(session.state_->data_mutex);
    session.state_->data.dpop_host_nonce = *exchange.nonce;
  }
  if (!exchange.answer) {
    const DpopSendError& failure = exchange.answer.error();
    // An HTTP client failure keeps its own form. A proof that could not be made becomes a "dpop
    // error" chain.
    if (const auto* http = std::get_if<HttpError>(&failure.cause)) co_return std::unexpected(XrpcCallError::transport(*http));
    co_return std::unexpected(transport_error_of(to_error(failure)));
  }
  co_return std::move(*exchange.answer);
}

bool is_invalid_dpop_token_challenge(const XrpcOutcome& outcome) {
  // A call that failed outright counts only when it failed authentication with an invalid token.
  if (!outcome) {
    const XrpcCallError& error = outcome.error();
    return error.kind() == XrpcCallError::Kind::Authentication &&
           error.auth().kind == AuthFailure::Kind::InvalidToken;
  }
  if (has_invalid_dpop_token_challenge(*outcome)) return true;
  // A 2xx answer can still carry the DPoP invalid_token challenge, so the header is checked before
  // the status.
  if (is_success_status(outcome->status)) return false;
  const XrpcAnswerError answer = xrpc_answer_error(*outcome);
  return answer.kind() == XrpcAnswerError::Kind::Authentication &&
         answer.auth().kind == AuthFailure::Kind::InvalidToken;
}

bool is_token_refused(const OAuthSession&, const XrpcOutcome& outcome) {
  return is_invalid_dpop_token_challenge(outcome);
}

asio::awaitable<std::expected<AuthToken, XrpcCallError>> refresh_session_tokens(OAuthSession& session,
                                                                               std::optional<AuthToken> refused) {
  // A token that changed since the refused call went out is already new.
  std::optional<AuthToken> current = oauth_session_dpop_token(session);
  // With no refused token, any current token is returned without refreshing.
  if (current && current != refused) co_return std::move(*current);
  co_return co_await refresh_oauth_session(session);
}

asio::awaitable<std::expected<AuthToken, XrpcCallError>> refresh_oauth_session(OAuthSession& session) {
  // The refresh runs on a copy without holding the lock. The record is then replaced whole, so any
  // host nonce stored by a call during the refresh is replaced by the renewed record's nonce.
  OAuthSessionRecord current = session.data();
  auto renewed = co_await refresh_oauth_session_record(session.state_->client, std::move(current));
  if (!renewed) co_return std::unexpected(transport_error_of(renewed.error()));
  AuthToken token = AuthToken::dpop(renewed->access_token);
  {
    std::lock_guard lock(session.state_->data_mutex);
    session.state_->data = std::move(*renewed);
  }
  co_return token;
}

std::optional<Did> session_account_did(const OAuthSession& session) {
  // Parsed on every call, from a fresh copy of the record. A stored DID that does not parse gives
  // nothing.
  auto did = Did::parse(session.data().account_did);
  if (!did) return std::nullopt;
  return std::move(*did);
}

}  // namespace atproto::oauth
