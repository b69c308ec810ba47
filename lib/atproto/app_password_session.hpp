// The app-password session: a client of one PDS that is either not logged in
// (its calls carry no authorization) or logged in with
// com.atproto.server.createSession (its calls carry "Bearer <access token>",
// and an answer saying "ExpiredToken" renews the tokens once with
// com.atproto.server.refreshSession). Tokens live in memory only; nothing is
// written to or read from a file.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "atproto/http_client.hpp"
#include "atproto/session.hpp"
#include "atproto/syntax.hpp"
#include "atproto/xrpc.hpp"
#include "rt/error.hpp"

namespace atproto {

// The session id a login uses when it is given none.
inline constexpr std::string_view default_session_id = "session";

struct SessionKey {
  Did did;
  std::string session_id;

  friend auto operator<=>(const SessionKey& a, const SessionKey& b) {
    return std::tie(a.did.str(), a.session_id) <=> std::tie(b.did.str(), b.session_id);
  }
  friend bool operator==(const SessionKey&, const SessionKey&) = default;
};

// What a login or a refresh gave: the tokens and whom they belong to.
struct StoredSession {
  std::string access_token;
  std::string refresh_token;
  Did did;
  std::string handle;
  std::string session_id;
};

// Sessions by key, in memory, shared by every copy of the store.
class MemorySessionStore {
 public:
  MemorySessionStore();

  std::optional<StoredSession> get(const SessionKey& key) const;
  void set(const SessionKey& key, StoredSession session);

 private:
  struct State {
    std::mutex mutex;
    std::map<SessionKey, StoredSession> sessions;
  };
  std::shared_ptr<State> state_;
};

MemorySessionStore new_memory_session_store();

// Why a login failed. Its text is the kind's alone; no causes follow.
class LoginError {
 public:
  enum class Kind {
    InvalidRequest,      // "invalid request: " + detail
    Encode,              // "encode error: " + detail
    Decode,              // "decode error: " + detail
    Transport,           // "transport error"
    HttpStatus,          // "HTTP " + status and reason phrase
    Authentication,      // "auth error: " + the failure's text
    IdentityResolution,  // "identity resolution failed"
    Storage,             // "storage error"
  };

  static LoginError invalid_request(std::string detail) { return LoginError(Kind::InvalidRequest, std::move(detail)); }
  static LoginError encode(std::string detail) { return LoginError(Kind::Encode, std::move(detail)); }
  static LoginError transport() { return LoginError(Kind::Transport, {}); }
  static LoginError http_status(int status);
  // `cause`, when not empty, goes below the text: why the answer could not be read.
  static LoginError authentication(AuthFailure failure, std::string cause = {});

  Kind kind() const { return kind_; }
  const AuthFailure& auth() const { return auth_; }

  // One message, the kind's text above, with the cause of an authentication
  // failure below it when there is one.
  friend rt::Error to_error(const LoginError& error);

  friend bool operator==(const LoginError&, const LoginError&) = default;

 private:
  LoginError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  int status_ = 0;
  AuthFailure auth_;
};

class AppPasswordSession {
 public:
  // A session without a login. Its calls go to `default_service` until an
  // endpoint is set; every request goes through `transport`.
  AppPasswordSession(std::unique_ptr<HttpTransport> transport, std::string default_service);
  AppPasswordSession(AppPasswordSession&&) noexcept;
  AppPasswordSession& operator=(AppPasswordSession&&) noexcept;
  ~AppPasswordSession();

  // The PDS the calls go to: the URL text without its trailing "/".
  void set_endpoint(std::string url_text);

  // The endpoint text the calls go to now.
  std::string endpoint() const;
  // The session the calls authenticate with, if logged in.
  std::optional<StoredSession> current_session() const;

  // The session kind's operations (session.hpp).
  friend CallOptions session_call_options(const AppPasswordSession& session);
  friend std::string session_endpoint(const AppPasswordSession& session) { return session.endpoint(); }
  friend std::optional<AuthToken> session_token(const AppPasswordSession& session);
  friend XrpcCallError invalid_endpoint_error(const AppPasswordSession& session, UrlError error);
  friend asio::awaitable<XrpcOutcome> send_prepared_request(AppPasswordSession& session, HttpRequest request);
  // True only for a 401 answer without WWW-Authenticate whose error is "ExpiredToken".
  friend bool is_token_refused(const AppPasswordSession& session, const XrpcOutcome& outcome);
  friend asio::awaitable<std::expected<AuthToken, XrpcCallError>> refresh_session_tokens(
      AppPasswordSession& session, std::optional<AuthToken> refused);
  friend std::optional<Did> session_account_did(const AppPasswordSession& session);

 private:
  friend asio::awaitable<std::expected<AppPasswordSession, LoginError>> log_in_with_app_password(
      AppPasswordSession session, std::string identifier, std::string password,
      std::optional<std::string> session_id);
  friend asio::awaitable<std::expected<AuthToken, XrpcCallError>> refresh_app_password_session(
      AppPasswordSession& session);

  struct State;
  void log_in(StoredSession stored);

  std::unique_ptr<State> state_;
};

// com.atproto.server.createSession through `session` (not logged in; its
// endpoint set), with {"identifier": ..., "password": ...} exactly as given.
// Gives the session logged in under (account DID, session id or "session"),
// or the login error:
//   2xx that is no session, 400, 401 without WWW-Authenticate
//                          auth error: No authentication provided, ...
//   401 with WWW-Authenticate  auth error: Authentication error: "<value>"
//   any other status       HTTP <status>
//   no answer              transport error
// The password is kept nowhere once the request is sent.
asio::awaitable<std::expected<AppPasswordSession, LoginError>> log_in_with_app_password(
    AppPasswordSession session, std::string identifier, std::string password, std::optional<std::string> session_id);

// com.atproto.server.refreshSession with the refresh token as the Bearer
// token and no body; the new tokens replace the stored ones under the same
// key. Without a login it fails with the "No authentication provided"
// failure; an answer that is no session with "Token refresh failed"; a
// status that is neither 2xx, 400 nor 401 with that status; no answer with
// the transport failure.
asio::awaitable<std::expected<AuthToken, XrpcCallError>> refresh_app_password_session(AppPasswordSession& session);

Nsid create_session_nsid();
Nsid refresh_session_nsid();

}  // namespace atproto
