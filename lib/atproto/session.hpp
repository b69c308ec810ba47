// The session kind: what a logged-in (or not logged-in) client offers so that
// XRPC calls can be made through it, and the one sequence by which every call
// goes out. A session kind is a type with the operations below, found by
// argument-dependent lookup; the app-password session is one
// (app_password_session.hpp), the OAuth session another. Code that calls a
// PDS is written once as a template over SessionKind.
//
// The operations that only read the session's memory are plain functions
// (the session guards its own data and never holds a lock across a wait);
// the two that go to the network are awaitables.
#pragma once

#include <asio/awaitable.hpp>

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "atproto/http_client.hpp"
#include "atproto/syntax.hpp"
#include "atproto/url.hpp"
#include "atproto/xrpc.hpp"
#include "rt/try.hpp"

namespace atproto {

// For a session `s` of kind S:
//   session_call_options(s)      a copy of the session's per-call options
//   session_endpoint(s)          the text of the PDS base URL calls go to
//   session_token(s)             the authorization for the next call, if any
//   invalid_endpoint_error(s, e) how this kind reports an endpoint that is no URL
//   send_prepared_request(s, r)  sends one built request this kind's way (a
//                                DPoP session adds its proof and follows one
//                                nonce request here) and gives the answer
//   is_token_refused(s, o)       whether the outcome says the token was not
//                                accepted, so that a refresh is worth trying
//   refresh_session_tokens(s, t) renews the tokens after `t` was refused and
//                                gives the new authorization
//   session_account_did(s)       the logged-in account, if any
template <class S>
concept SessionKind =
    std::movable<S> && requires(S& session, const S& view, HttpRequest request, const XrpcOutcome& outcome,
                                std::optional<AuthToken> sent, UrlError url_error) {
      { session_call_options(view) } -> std::same_as<CallOptions>;
      { session_endpoint(view) } -> std::same_as<std::string>;
      { session_token(view) } -> std::same_as<std::optional<AuthToken>>;
      { invalid_endpoint_error(view, url_error) } -> std::same_as<XrpcCallError>;
      { send_prepared_request(session, std::move(request)) } -> std::same_as<asio::awaitable<XrpcOutcome>>;
      { is_token_refused(view, outcome) } -> std::same_as<bool>;
      {
        refresh_session_tokens(session, std::move(sent))
      } -> std::same_as<asio::awaitable<std::expected<AuthToken, XrpcCallError>>>;
      { session_account_did(view) } -> std::same_as<std::optional<Did>>;
    };

// One call through a session: options, endpoint (read and parsed once, used
// for both sends), token, build, send; then, when the session says the token
// was refused, one refresh and one resend of the same request with the new
// token. That second answer is final whatever it says. A failed refresh ends
// the call with the refresh's failure.
//
// The session is borrowed: the caller keeps it alive until this returns.
template <SessionKind S>
asio::awaitable<XrpcOutcome> send_xrpc_request(S& session, XrpcRequest request) {
  CallOptions options = session_call_options(session);
  auto base = parse_url(session_endpoint(session));
  if (!base) co_return std::unexpected(invalid_endpoint_error(session, std::move(base.error())));
  if (auto token = session_token(session)) options.authorization = std::move(token);

  auto first = build_xrpc_http_request(*base, request, options);
  RT_CO_TRY(first);
  XrpcOutcome answer = co_await send_prepared_request(session, std::move(*first));
  if (!is_token_refused(session, answer)) co_return answer;

  auto renewed = co_await refresh_session_tokens(session, options.authorization);
  RT_CO_TRY(renewed);
  options.authorization = std::move(*renewed);
  auto second = build_xrpc_http_request(*base, request, options);
  RT_CO_TRY(second);
  co_return co_await send_prepared_request(session, std::move(*second));
}

}  // namespace atproto
