/*
 * Logs in to a PDS with an app password through createSession, and renews its tokens through
 * refreshSession. log_in_with_app_password takes the session by value, posts the identifier and
 * password as JSON, and reads the answer with read_session_output. It then calls log_in, which
 * files the session in a MemorySessionStore under its DID and session id and records that key as
 * the current one. refresh_app_password_session needs a current session, otherwise it fails with
 * NoAuthentication; it sends the refresh token and writes both new tokens back under the same key.
 * The free functions from session_call_options to session_account_did are the hooks checked
 * against SessionKind at the end.
 */
#include "atproto/app_password_session.hpp"

#include <nlohmann/json.hpp>

#include "atproto/json_answer.hpp"
#include "rt/try.hpp"
#include "rt/utf8.hpp"

namespace atproto {
namespace {

// Strips every trailing slash, so "abc//" becomes "abc", and a text made only of slashes becomes
// empty.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The output of createSession and refreshSession: the two tokens, the
// handle and the DID are required; everything else is ignored. Fails with
// the bound the answer passed, or with an empty text.
std::expected<StoredSession, std::string> read_session_output(std::string_view body, const std::string& session_id) {
  // An answer that passed a parse bound keeps the parser's message; any other malformed answer
  // gives the empty text.
  auto parsed = parse_json_answer(body);
  if (!parsed) return std::unexpected(parsed.error().within_bounds ? std::string() : std::move(parsed.error().message));
  const nlohmann::json& json = *parsed;
  if (!json.is_object()) return std::unexpected(std::string());
  auto text = [&](const char* name) -> const std::string* {
    auto it = json.find(name);
    // The pointer refers into the parsed document, so the texts are copied into StoredSession
    // before the document goes out of scope.
    return it != json.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* access = text("accessJwt");
  const std::string* refresh = text("refreshJwt");
  const std::string* handle = text("handle");
  const std::string* did_text = text("did");
  // A member that is present but not a string counts as missing, so {"handle": 5} is refused like
  // an answer with no handle.
  if (!access || !refresh || !handle || !did_text) return std::unexpected(std::string());
  auto did = Did::parse(*did_text);
  if (!did) return std::unexpected(std::string());
  return StoredSession{*access, *refresh, std::move(*did), *handle, session_id};
}

// Serves both a successful answer that cannot be read and a 400 or 401 answer, so the caller
// cannot tell these apart.
XrpcCallError refresh_refused() {
  return XrpcCallError::authentication(AuthFailure::of(AuthFailure::Kind::RefreshFailed), refresh_session_nsid().str());
}

}  // namespace

// ---- store ----

MemorySessionStore::MemorySessionStore() : state_(std::make_shared<State>()) {}

// Returns a copy made under the lock, so the caller never holds a reference into the map while
// another thread calls set.
std::optional<StoredSession> MemorySessionStore::get(const SessionKey& key) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->sessions.find(key);
  if (it == state_->sessions.end()) return std::nullopt;
  return it->second;
}

void MemorySessionStore::set(const SessionKey& key, StoredSession session) {
  std::lock_guard lock(state_->mutex);
  // A second session with the same DID and session id replaces the first.
  state_->sessions.insert_or_assign(key, std::move(session));
}

MemorySessionStore new_memory_session_store() { return MemorySessionStore(); }

// ---- login error ----

LoginError LoginError::http_status(int status) {
  LoginError error(Kind::HttpStatus, {});
  // The status is set only for the HttpStatus kind, which is the only case in which to_error
  // renders it.
  error.status_ = status;
  return error;
}

LoginError LoginError::authentication(AuthFailure failure, std::string cause) {
  LoginError error(Kind::Authentication, std::move(cause));
  error.auth_ = std::move(failure);
  return error;
}

rt::Error to_error(const LoginError& error) {
  using Kind = LoginError::Kind;
  switch (error.kind_) {
    case Kind::InvalidRequest: return rt::Error("invalid request: " + error.detail_);
    case Kind::Encode: return rt::Error("encode error: " + error.detail_);
    case Kind::Decode: return rt::Error("decode error: " + error.detail_);
    case Kind::Transport: return rt::Error("transport error");
    case Kind::HttpStatus: return rt::Error("HTTP " + http_status_text(error.status_));
    case Kind::Authentication:
      if (error.detail_.empty()) return rt::Error("auth error: " + error.auth_.text());
      // When a cause is given, it becomes the message and the failure's text becomes its context;
      // when there is none, there is a single message.
      return rt::Error(error.detail_).context("auth error: " + error.auth_.text());
    case Kind::IdentityResolution: return rt::Error("identity resolution failed");
    case Kind::Storage: return rt::Error("storage error");
  }
  // Reached only for a kind value outside the enumeration.
  return rt::Error(std::string());
}

// ---- session ----

struct AppPasswordSession::State {
  std::unique_ptr<HttpTransport> transport;
  std::string default_service;
  // Guards everything below; held only to copy in or out, never across a wait.
  mutable std::mutex mutex;
  CallOptions options;
  // When unset, endpoint() falls back to default_service.
  std::optional<std::string> endpoint;
  // Names the entry in store that current_session returns; the session itself lives only in the
  // store.
  std::optional<SessionKey> current;
  MemorySessionStore store = new_memory_session_store();
};

AppPasswordSession::AppPasswordSession(std::unique_ptr<HttpTransport> transport, std::string default_service)
    : state_(std::make_unique<State>()) {
  state_->transport = std::move(transport);
  state_->default_service = std::move(default_service);
}
AppPasswordSession::AppPasswordSession(AppPasswordSession&&) noexcept = default;
AppPasswordSession& AppPasswordSession::operator=(AppPasswordSession&&) noexcept = default;
AppPasswordSession::~AppPasswordSession() = default;

void AppPasswordSession::set_endpoint(std::string url_text) {
  // Trimmed before the lock is taken, so the lock covers only the assignment.
  std::string endpoint = without_trailing_slashes(std::move(url_text));
  std::lock_guard lock(state_->mutex);
  state_->endpoint = std::move(endpoint);
}

std::string AppPasswordSession::endpoint() const {
  std::lock_guard lock(state_->mutex);
  return state_->endpoint ? *state_->endpoint : state_->default_service;
}

std::optional<StoredSession> AppPasswordSession::current_session() const {
  std::optional<SessionKey> key;
  {
    std::lock_guard lock(state_->mutex);
    // The key is copied and the lock released before store.get takes the store's own mutex, so the
    // two locks are never held together.
    key = state_->current;
  }
  if (!key) return std::nullopt;
  return state_->store.get(*key);
}

void AppPasswordSession::log_in(StoredSession stored) {
  SessionKey key{stored.did, stored.session_id};
  // The store is written before current is set, so a thread that sees the new key always finds its
  // entry.
  state_->store.set(key, std::move(stored));
  std::lock_guard lock(state_->mutex);
  state_->current = std::move(key);
}

CallOptions session_call_options(const AppPasswordSession& session) {
  std::lock_guard lock(session.state_->mutex);
  return session.state_->options;
}

std::optional<AuthToken> session_token(const AppPasswordSession& session) {
  auto stored = session.current_session();
  if (!stored) return std::nullopt;
  return AuthToken::bearer(std::move(stored->access_token));
}

XrpcCallError invalid_endpoint_error(const AppPasswordSession&, UrlError error) {
  return XrpcCallError::invalid_request(std::move(error.message));
}

asio::awaitable<XrpcOutcome> send_prepared_request(AppPasswordSession& session, HttpRequest request) {
  HttpTransport& transport = *session.state_->transport;
  HttpResult answer = co_await transport.send(std::move(request));
  if (!answer) co_return std::unexpected(XrpcCallError::transport(answer.error()));
  co_return std::move(*answer);
}

bool is_token_refused(const AppPasswordSession&, const XrpcOutcome& outcome) {
  // A 401 that carries a WWW-Authenticate challenge is not treated as an expired token, and
  // neither is any other status.
  if (!outcome || outcome->status != 401 || outcome->header("WWW-Authenticate")) return false;
  return xrpc_error_name(outcome->body) == "ExpiredToken";
}

asio::awaitable<std::expected<AuthToken, XrpcCallError>> refresh_session_tokens(AppPasswordSession& session,
                                                                               std::optional<AuthToken>) {
  // The token argument is ignored; it is always the current session's refresh token that is sent.
  co_return co_await refresh_app_password_session(session);
}

std::optional<Did> session_account_did(const AppPasswordSession& session) {
  std::lock_guard lock(session.state_->mutex);
  if (!session.state_->current) return std::nullopt;
  return session.state_->current->did;
}

// ---- login and refresh ----

Nsid create_session_nsid() {
  // The parse runs once per process, and its result is dereferenced without a check.
  static const Nsid nsid = *Nsid::parse("com.atproto.server.createSession");
  return nsid;
}

Nsid refresh_session_nsid() {
  static const Nsid nsid = *Nsid::parse("com.atproto.server.refreshSession");
  return nsid;
}

asio::awaitable<std::expected<AppPasswordSession, LoginError>> log_in_with_app_password(
    AppPasswordSession session, std::string identifier, std::string password, std::optional<std::string> session_id) {
  // The session is taken by value and handed back only on success; on any failure it is dropped
  // along with the caller's copy.
  auto base = parse_url(session.endpoint());
  if (!base) co_return std::unexpected(LoginError::invalid_request(std::move(base.error().message)));
  // JSON carries UTF-8 only; the command line and the terminal reader give
  // nothing else, so this guards against callers outside the program.
  if (!rt::is_valid_utf8(identifier) || !rt::is_valid_utf8(password)) {
    co_return std::unexpected(LoginError::encode("the identifier or password is not UTF-8"));
  }

  std::string body;
  {
    // Made an object at once: nlohmann-json 3.11.2 turns a null value into an
    // object before allocating it, and one whose allocation failed cannot be
    // destroyed.
    nlohmann::ordered_json input = nlohmann::ordered_json::object();
    input["identifier"] = std::move(identifier);
    input["password"] = std::move(password);
    body = input.dump();
  }
  CallOptions options = session_call_options(session);
  // createSession goes out without an Authorization header, whatever the session's options carry.
  options.authorization.reset();
  auto request = build_xrpc_http_request(
      *base, XrpcRequest::procedure(create_session_nsid(), "application/json", std::move(body)), options);
  if (!request) co_return std::unexpected(LoginError::invalid_request(request.error().detail()));

  XrpcOutcome answer = co_await send_prepared_request(session, std::move(*request));
  if (!answer) co_return std::unexpected(LoginError::transport());

  const auto no_authentication = LoginError::authentication(AuthFailure::of(AuthFailure::Kind::NoAuthentication));
  // Mapping of answers: a success status is read as a session; a 401 with a challenge becomes that
  // challenge; a 401 without one, or a 400, becomes NoAuthentication; anything else, such as a
  // 500, becomes HttpStatus 500.
  if (is_success_status(answer->status)) {
    // Without a caller-given id, the session is filed under default_session_id, so a later login
    // with the same DID replaces it.
    auto stored = read_session_output(answer->body, session_id.value_or(std::string(default_session_id)));
    if (!stored) {
      // The cause is the parser's message about a passed bound, or empty.
      co_return std::unexpected(
          LoginError::authentication(AuthFailure::of(AuthFailure::Kind::NoAuthentication), std::move(stored.error())));
    }
    session.log_in(std::move(*stored));
    co_return std::move(session);
  }
  if (answer->status == 401) {
    if (auto challenge = answer->header("WWW-Authenticate")) {
      co_return std::unexpected(LoginError::authentication(AuthFailure::challenge_of(std::string(*challenge))));
    }
    co_return std::unexpected(no_authentication);
  }
  if (answer->status == 400) co_return std::unexpected(no_authentication);
  co_return std::unexpected(LoginError::http_status(answer->status));
}

asio::awaitable<std::expected<AuthToken, XrpcCallError>> refresh_app_password_session(AppPasswordSession& session) {
  std::optional<StoredSession> stored = session.current_session();
  if (!stored) {
    co_return std::unexpected(XrpcCallError::authentication(AuthFailure::of(AuthFailure::Kind::NoAuthentication)));
  }
  auto base = parse_url(session.endpoint());
  if (!base) co_return std::unexpected(invalid_endpoint_error(session, std::move(base.error())));

  // No body and no Content-Type: a PDS refuses any input to this method,
  // even the JSON text "null".
  CallOptions options = session_call_options(session);
  // The refresh token, not the access token, is the bearer for this call.
  options.authorization = AuthToken::bearer(stored->refresh_token);
  auto request = build_xrpc_http_request(*base, XrpcRequest::procedure_without_body(refresh_session_nsid()), options);
  RT_CO_TRY(request);

  XrpcOutcome answer = co_await send_prepared_request(session, std::move(*request));
  RT_CO_TRY(answer);
  if (is_success_status(answer->status)) {
    // Only the two tokens are taken from the answer; the stored DID, handle and session id stay as
    // they were.
    auto renewed = read_session_output(answer->body, stored->session_id);
    if (!renewed) co_return std::unexpected(refresh_refused());
    stored->access_token = std::move(renewed->access_token);
    stored->refresh_token = std::move(renewed->refresh_token);
    // The token is built before stored is moved into the store below.
    AuthToken token = AuthToken::bearer(stored->access_token);
    SessionKey key{stored->did, stored->session_id};
    // Written under the same key, so the old tokens are replaced rather than kept beside the new
    // ones.
    session.state_->store.set(key, std::move(*stored));
    co_return token;
  }
  // A 400 or 401 means the refresh token itself was refused; any other failure status is passed on
  // together with its body.
  if (answer->status == 400 || answer->status == 401) co_return std::unexpected(refresh_refused());
  co_return std::unexpected(XrpcCallError::http_status(answer->status, std::move(answer->body)));
}

}  // namespace atproto

namespace atproto {
// Fails the build if the hooks above stop matching what SessionKind requires.
static_assert(SessionKind<AppPasswordSession>);
}  // namespace atproto
