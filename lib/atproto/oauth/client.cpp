/*
 * Implements the OAuth login and token renewal for AT Protocol accounts over DPoP.
 * begin_oauth_authorization resolves a handle or DID to its PDS and that PDS's authorization
 * server, pushes an authorization request with state, PKCE and a fresh DPoP key, saves a pending
 * record under the state, and returns the URL to open. finish_oauth_authorization must follow it:
 * it loads that record by the callback's state, checks the issuer, trades the code for tokens and
 * saves a session. refresh_oauth_session_record rereads a saved session and renews its tokens when
 * needed; every token answer passes through checked_token_answer.
 */
#include "atproto/oauth/client.hpp"

#include <cstdint>
#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

#include "atproto/datetime.hpp"
#include "atproto/json_answer.hpp"
#include "atproto/oauth/dpop_send.hpp"
#include "atproto/oauth/metadata.hpp"
#include "atproto/oauth/pkce.hpp"
#include "atproto/syntax.hpp"
#include "atproto/url.hpp"
#include "rt/text.hpp"
#include "rt/try.hpp"

namespace atproto::oauth {
namespace {

using Json = nlohmann::json;

// A saved session is renewed when it expires within this margin.
constexpr std::chrono::seconds refresh_margin{60};

// Joins the pairs as name=value separated by '&'. Only values go through form_encode, so names
// must already be form-safe; an empty list gives empty text.
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += name;
    body += '=';
    body += form_encode(value);
  }
  return body;
}

rt::Error identity_error(rt::Error cause) { return std::move(cause).context("identity error"); }
rt::Error verification_failed(std::string reason) {
  return rt::Error(std::move(reason)).context("token response verification failed");
}
rt::Error json_error(std::string reason) { return rt::Error(std::move(reason)).context("json error"); }

// A DID is returned without any lookup; only a handle costs a resolver call.
asio::awaitable<rt::Result<Did>> resolve_did(std::shared_ptr<IdentityResolver> resolver, AtIdentifier id) {
  if (const Did* did = id.did()) co_return *did;
  auto did = co_await resolver->did_for_handle(*id.handle());
  if (!did) co_return rt::fail(identity_error(to_error(did.error())));
  co_return std::move(*did);
}

// Three steps, each failing as an identity error: fetch the DID document, read it, take its PDS
// URL.
asio::awaitable<rt::Result<Url>> resolve_pds(std::shared_ptr<IdentityResolver> resolver, Did did) {
  auto response = co_await resolver->did_document_for_did(did);
  if (!response) co_return rt::fail(identity_error(to_error(response.error())));
  auto document = did_document_from_response(*response);
  if (!document) co_return rt::fail(identity_error(to_error(document.error())));
  auto pds = pds_url_of_did_document(*document);
  if (!pds) co_return rt::fail(identity_error(rt::Error("no PDS endpoint in DID document of " + did.str())));
  co_return std::move(*pds);
}

// The one authorization server that the PDS names.
asio::awaitable<rt::Result<std::string>> authorization_server_of(std::shared_ptr<HttpTransport> http, Url pds) {
  // A metadata fetch failure is passed on unchanged by RT_CO_TRY.
  auto resource = co_await fetch_protected_resource_metadata(std::move(http), std::move(pds));
  RT_CO_TRY(resource);
  co_return resource->authorization_servers.front();
}

// The result carries the transport outcome in `answer` and the nonce the server gave back in
// `nonce`; callers store that nonce for their next request.
asio::awaitable<DpopExchange> post_form(std::shared_ptr<HttpTransport> http, std::string url, std::string body,
                                        DpopKey key, std::optional<std::string> nonce) {
  HttpRequest request("POST", std::move(url),
                      {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
                      std::move(body));
  // The body holds the code or the refresh token: never resend it elsewhere.
  request.redirects = HttpRequest::Redirects::NotFollowed;
  co_return co_await send_with_dpop(std::move(http), std::move(request), std::move(key),
                                    DpopServer::AuthorizationServer, std::move(nonce), std::nullopt);
}

// Only a JSON object is accepted, so "[1]" parses but fails with "the answer is not a JSON
// object".
rt::Result<Json> json_object(std::string_view body) {
  // A syntax error, a number beyond a double's range or a bound passed.
  auto value = parse_json_answer(body);
  if (!value) return rt::fail(json_error(std::move(value.error().message)));
  if (!value->is_object()) return rt::fail(json_error("the answer is not a JSON object"));
  return std::move(*value);
}

// A missing member, null and any non-text value all give the same failure.
rt::Result<std::string> text_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) {
    return rt::fail(json_error(std::string("`") + name + "` is missing or not a text"));
  }
  return it->get<std::string>();
}

// Absent and null both give nothing; "scope": 5 fails rather than being ignored.
rt::Result<std::optional<std::string>> optional_text_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return rt::fail(json_error(std::string("`") + name + "` is not a text"));
  return it->get<std::string>();
}

// The longest access token lifetime taken from a token answer.
constexpr std::int64_t longest_token_lifetime =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::years(10)).count();

// The seconds of an `expires_in` number. Anything but a whole number from 0
// to ten years counts as no lifetime given: the session then records no
// expiry and renews its token whenever the PDS refuses it, rather than
// trusting a token for ever or treating it as expired on arrival.
std::optional<std::int64_t> token_lifetime(const Json& number) {
  // The parser stores non-negative integers as unsigned, so 3600 arrives here and gives 3600,
  // while 400000000 exceeds ten years (315569520 s) and gives nothing.
  if (number.is_number_unsigned()) {
    const auto seconds = number.get<std::uint64_t>();
    if (seconds > static_cast<std::uint64_t>(longest_token_lifetime)) return std::nullopt;
    return static_cast<std::int64_t>(seconds);
  }
  // Example: -1 is signed, so it ends here as no lifetime.
  if (number.is_number_integer()) return std::nullopt;  // the parser keeps only numbers below zero signed
  const double seconds = number.get<double>();
  // Written as a negated range test so that NaN, which fails both comparisons, is also rejected.
  if (!(seconds >= 0 && seconds <= static_cast<double>(longest_token_lifetime))) return std::nullopt;
  // Whole when it survives the trip through an integer (exact in this range);
  // no floor(), which would make every run of the program load libm.
  const auto whole = static_cast<std::int64_t>(seconds);
  // Example: 3600.0 gives 3600, while 3600.5 truncates to 3600, compares unequal and gives
  // nothing.
  if (static_cast<double>(whole) != seconds) return std::nullopt;
  return whole;
}

// The fields of a token endpoint answer after reading; token_type is always set by
// read_token_answer, which otherwise fails.
struct TokenAnswer {
  std::string access_token;
  TokenType token_type = TokenType::DPoP;
  std::string sub;
  std::optional<std::string> scope;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;
};

// Members are read in a fixed order, so a missing `sub` is reported before an unsupported token
// type even though the type is read first.
rt::Result<TokenAnswer> read_token_answer(std::string_view body) {
  auto object = json_object(body);
  RT_TRY(object);
  TokenAnswer answer;
  auto access_token = text_member(*object, "access_token");
  RT_TRY(access_token);
  answer.access_token = std::move(*access_token);
  auto token_type = text_member(*object, "token_type");
  RT_TRY(token_type);
  auto sub = text_member(*object, "sub");
  RT_TRY(sub);
  answer.sub = std::move(*sub);
  auto scope = optional_text_member(*object, "scope");
  RT_TRY(scope);
  answer.scope = std::move(*scope);
  auto refresh_token = optional_text_member(*object, "refresh_token");
  RT_TRY(refresh_token);
  answer.refresh_token = std::move(*refresh_token);
  // A null `expires_in` counts as absent; a non-number fails, while an out-of-range number is kept
  // as no lifetime.
  if (auto it = object->find("expires_in"); it != object->end() && !it->is_null()) {
    if (!it->is_number()) return rt::fail(json_error("`expires_in` is not a number"));
    answer.expires_in = token_lifetime(*it);
  }
  // Token types are compared without regard to case (RFC 6749 section 5.1).
  if (rt::equal_ignoring_case(*token_type, "dpop")) {
    answer.token_type = TokenType::DPoP;
  } else if (rt::equal_ignoring_case(*token_type, "bearer")) {
    answer.token_type = TokenType::Bearer;
  } else {
    return rt::fail(verification_failed("unsupported token type: " + rt::shown_text(*token_type)));
  }
  return answer;
}

// Example: an expires_in of 3600 gives the Datetime text of one hour after the current UTC time;
// no lifetime gives no expiry.
std::optional<std::string> expiry_after(const std::optional<std::int64_t>& expires_in) {
  if (!expires_in) return std::nullopt;
  return datetime_from_utc(current_utc_time() + std::chrono::seconds(*expires_in)).text();
}

// The answer of a token request, read and checked for the account.
rt::Result<TokenAnswer> checked_token_answer(const DpopExchange& exchange,
                                             const std::optional<std::string>& expected_sub) {
  // Checks run in order: transport failure, then non-success status with the server's error
  // detail, then body shape, then `sub` as a DID, then `sub` against the expected account.
  RT_TRY(exchange.answer);
  if (!is_success_status(exchange.answer->status)) return rt::fail(http_status_error(*exchange.answer));
  auto token = read_token_answer(exchange.answer->body);
  RT_TRY(token);
  if (auto did = Did::parse(token->sub); !did) return rt::fail(to_error(did.error()).context("failed to parse DID"));
  if (expected_sub && token->sub != *expected_sub) {
    return rt::fail(verification_failed("the tokens are for another account: " + token->sub));
  }
  return token;
}

// A stored JWK that cannot become a key fails under "dpop error".
rt::Result<DpopKey> dpop_key_of(const Jwk& jwk) {
  auto key = DpopKey::from_jwk(jwk);
  if (!key) return rt::fail(key.error().context("dpop error"));
  return key;
}

// Records hold nonces as text with empty meaning none, so empty text becomes no nonce for the
// request.
std::optional<std::string> nonce_of(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// The store is moved into a shared const object, so clients made from this one by
// new_loopback_oauth_client share it.
std::shared_ptr<OAuthClient> new_oauth_client(SessionStoreFile store, std::shared_ptr<IdentityResolver> resolver,
                                              std::shared_ptr<HttpTransport> http) {
  return std::make_shared<OAuthClient>(std::make_shared<const SessionStoreFile>(std::move(store)),
                                       std::move(resolver), std::move(http),
                                       loopback_client_metadata({}, default_scopes()));
}

// Reuses the base client's store, resolver and transport; only the metadata differs.
std::shared_ptr<OAuthClient> new_loopback_oauth_client(const OAuthClient& base, ClientMetadata metadata) {
  return std::make_shared<OAuthClient>(base.store(), base.resolver(), base.http(), std::move(metadata));
}

// The fields are in a fixed order with code_challenge_method fixed to S256;
// begin_oauth_authorization passes the user's input unchanged as login_hint.
std::string pushed_authorization_form(const std::string& client_id, const std::string& redirect_uri,
                                      const std::string& state, const std::string& scope,
                                      const std::string& code_challenge, const std::string& login_hint) {
  return form_body({{"client_id", client_id},
                    {"response_type", "code"},
                    {"redirect_uri", redirect_uri},
                    {"state", state},
                    {"scope", scope},
                    {"code_challenge", code_challenge},
                    {"code_challenge_method", "S256"},
                    {"login_hint", login_hint}});
}

// Example: status text S with body {"error":"invalid_grant","error_description":"expired"} gives
// "invalid_grant: expired" under context S; a body that is not an object or lacks a text `error`
// gives the bare status error.
rt::Error http_status_error(const HttpResponse& answer) {
  rt::Error status("http status: " + http_status_text(answer.status));
  const auto body = parse_json_answer(answer.body);
  if (!body || !body->is_object()) return status;
  auto error = body->find("error");
  if (error == body->end() || !error->is_string()) return status;
  std::string detail = error->get<std::string>();
  if (auto description = body->find("error_description"); description != body->end() && description->is_string()) {
    detail += ": " + description->get<std::string>();
  }
  return rt::Error(rt::shown_text(detail)).context(status.message());
}

// No expiry or an unparsable one counts as stale, so such sessions are always renewed.
bool is_fresh_enough(const OAuthSessionRecord& saved, std::chrono::system_clock::time_point now) {
  if (!saved.expires_at) return false;
  auto expiry = Datetime::parse(*saved.expires_at);
  if (!expiry) return false;
  const UtcInstant instant = expiry->instant();
  const auto expires = std::chrono::time_point_cast<std::chrono::nanoseconds>(instant.seconds) +
                       std::chrono::nanoseconds(instant.nanoseconds);
  // Needs more than the 60 s margin left: expiring in 30 s gives false and a refresh, in two
  // minutes true.
  return expires > now + refresh_margin;
}

asio::awaitable<rt::Result<std::string>> begin_oauth_authorization(std::shared_ptr<OAuthClient> client,
                                                                   std::string input,
                                                                   AuthorizationOptions options) {
  // The input may be a handle or a DID; a handle needs a resolver lookup.
  auto id = AtIdentifier::parse(input);
  if (!id) co_return rt::fail(identity_error(to_error(id.error())));
  auto did = co_await resolve_did(client->resolver(), std::move(*id));
  RT_CO_TRY(did);
  auto pds = co_await resolve_pds(client->resolver(), *did);
  RT_CO_TRY(pds);
  auto issuer = co_await authorization_server_of(client->http(), std::move(*pds));
  RT_CO_TRY(issuer);
  auto server = co_await fetch_authorization_server_metadata(client->http(), std::move(*issuer));
  RT_CO_TRY(server);
  // Only pushed authorization requests are supported; a server without that endpoint ends the
  // login here.
  if (!server->pushed_authorization_request_endpoint) {
    co_return rt::fail("not yet implemented: use of PAR is mandatory");
  }

  auto state = generate_state();
  RT_CO_TRY(state);
  auto pkce = generate_pkce();
  RT_CO_TRY(pkce);
  auto key = DpopKey::generate();
  if (!key) co_return rt::fail(key.error().context("dpop error"));

  const ClientMetadata& metadata = client->metadata();
  // Scopes given in the options replace the client's defaults; an empty list keeps the defaults.
  std::vector<std::string> scopes = options.scopes.empty() ? metadata.scopes : std::move(options.scopes);
  // The first redirect URI is used; finish_oauth_authorization sends that same one with the code.
  std::string body = pushed_authorization_form(metadata.client_id, metadata.redirect_uris.front(), *state,
                                               join_scopes(scopes), pkce->challenge, input);
  // The first request to this server carries no nonce; the nonce it returns is kept in the pending
  // record for the token request.
  auto exchange = co_await post_form(client->http(), *server->pushed_authorization_request_endpoint,
                                     std::move(body), *key, std::nullopt);
  RT_CO_TRY(exchange.answer);
  if (!is_success_status(exchange.answer->status)) co_return rt::fail(http_status_error(*exchange.answer));
  auto answer = json_object(exchange.answer->body);
  RT_CO_TRY(answer);
  auto request_uri = text_member(*answer, "request_uri");
  RT_CO_TRY(request_uri);

  OAuthStateRecord pending{
      .state = *state,
      .authserver_url = server->issuer,
      .account_did = did->str(),
      .scopes = std::move(scopes),
      .request_uri = *request_uri,
      .authserver_token_endpoint = server->token_endpoint,
      .authserver_revocation_endpoint = server->revocation_endpoint,
      .pkce_verifier = pkce->verifier,
      .dpop_key = key->private_jwk(),
      .dpop_authserver_nonce = exchange.nonce,
  };
  // Saved before the URL is returned, because the callback finds the record only by its state.
  RT_CO_TRY(client->store()->write(pending_authorization_key(*state), pending));
  // The browser gets only the client id and the request URI; the other parameters were pushed
  // already.
  co_return server->authorization_endpoint + "?" +
      form_body({{"client_id", metadata.client_id}, {"request_uri", *request_uri}});
}

asio::awaitable<rt::Result<OAuthSessionRecord>> finish_oauth_authorization(std::shared_ptr<OAuthClient> client,
                                                                           CallbackParameters parameters) {
  // An empty state is refused before any store lookup.
  if (parameters.state.empty()) co_return rt::fail("missing state parameter in callback");
  auto entry = client->store()->read(pending_authorization_key(parameters.state));
  if (!entry) co_return rt::fail("not found");
  // The key may hold a record of another kind, which is refused as an invalid store.
  auto* pending = std::get_if<OAuthStateRecord>(&*entry);
  if (!pending) co_return rt::fail("invalid store");

  auto server = co_await fetch_authorization_server_metadata(client->http(), pending->authserver_url);
  RT_CO_TRY(server);
  // A missing `iss` is allowed only when the server does not advertise sending it; a present one
  // must equal the issuer exactly.
  if (parameters.iss.empty()) {
    if (server->authorization_response_iss_parameter_supported) co_return rt::fail("missing `iss` parameter");
  } else if (parameters.iss != server->issuer) {
    co_return rt::fail("issuer mismatch: expected " + server->issuer + ", got " + parameters.iss);
  }

  auto key = dpop_key_of(pending->dpop_key);
  RT_CO_TRY(key);
  // The endpoint is only checked with secure_url before the code is sent to it; the checked value
  // is not kept.
  if (auto endpoint = secure_url(pending->authserver_token_endpoint); !endpoint) {
    co_return rt::fail(endpoint.error().context("resolver error"));
  }
  const ClientMetadata& metadata = client->metadata();
  std::string body = form_body({{"client_id", metadata.client_id},
                                {"grant_type", "authorization_code"},
                                {"code", parameters.code},
                                {"redirect_uri", metadata.redirect_uris.front()},
                                {"code_verifier", pending->pkce_verifier}});
  auto exchange = co_await post_form(client->http(), pending->authserver_token_endpoint, std::move(body), *key,
                                     pending->dpop_authserver_nonce);
  // The tokens must be for the DID resolved at the start of the login.
  auto token = checked_token_answer(exchange, pending->account_did);
  RT_CO_TRY(token);

  // The server that issued the tokens must be the one that the account's
  // own PDS names; otherwise any server could speak for any account.
  auto did = Did::parse(token->sub);
  // `did` holds a value here because checked_token_answer already parsed the same `sub`.
  auto pds = co_await resolve_pds(client->resolver(), std::move(*did));
  RT_CO_TRY(pds);
  auto issuer = co_await authorization_server_of(client->http(), *pds);
  RT_CO_TRY(issuer);
  if (*issuer != server->issuer) {
    co_return rt::fail(verification_failed("the account's PDS names another authorization server: " + rt::shown_text(*issuer)));
  }

  // A fresh id per login makes the store key unique, so one account can hold several sessions.
  auto session_id = generate_session_id();
  RT_CO_TRY(session_id);
  OAuthSessionRecord session{
      .account_did = token->sub,
      .session_id = std::move(*session_id),
      .host_url = pds->str(),
      .authserver_url = server->issuer,
      .authserver_token_endpoint = pending->authserver_token_endpoint,
      .authserver_revocation_endpoint = pending->authserver_revocation_endpoint,
      .scopes = pending->scopes,
      .dpop_key = pending->dpop_key,
      .dpop_authserver_nonce = exchange.nonce.value_or(""),
      .dpop_host_nonce = "",
      .iss = server->issuer,
      .sub = token->sub,
      .aud = pds->str(),
      .scope = token->scope,
      .refresh_token = token->refresh_token,
      .access_token = token->access_token,
      .token_type = token->token_type,
      .expires_at = expiry_after(token->expires_in),
  };
  // The session is saved before being returned, so a write failure fails the login.
  RT_CO_TRY(client->store()->write(session_key(session.account_did, session.session_id), session));
  co_return session;
}

asio::awaitable<rt::Result<OAuthSessionRecord>> refresh_oauth_session_record(std::shared_ptr<OAuthClient> client,
                                                                             OAuthSessionRecord current) {
  // The stored record is read again rather than trusting `current`, whose tokens may be outdated.
  const std::string key_text = session_key(current.account_did, current.session_id);
  auto entry = client->store()->read(key_text);
  if (!entry) co_return rt::fail("not found");
  auto* saved = std::get_if<OAuthSessionRecord>(&*entry);
  if (!saved) co_return rt::fail("session does not exist");
  // Another run may have renewed the tokens meanwhile; those are taken as
  // they are while they last, with the nonces this session holds.
  if (is_fresh_enough(*saved, std::chrono::system_clock::now())) {
    saved->dpop_authserver_nonce = current.dpop_authserver_nonce;
    saved->dpop_host_nonce = current.dpop_host_nonce;
    co_return std::move(*saved);
  }

  // The saved tokens are the latest (a refresh token may be good only once);
  // the nonces in memory are the latest too.
  OAuthSessionRecord updated = std::move(*saved);
  updated.dpop_authserver_nonce = current.dpop_authserver_nonce;
  updated.dpop_host_nonce = current.dpop_host_nonce;
  // Checked only after the freshness test, so a fresh stored session is returned even without a
  // refresh token.
  if (!updated.refresh_token) co_return rt::fail("no refresh token available");

  // The token endpoint comes from freshly fetched metadata, not from the endpoint stored in the
  // session.
  auto server = co_await fetch_authorization_server_metadata(client->http(), updated.authserver_url);
  RT_CO_TRY(server);
  auto key = dpop_key_of(updated.dpop_key);
  RT_CO_TRY(key);

  std::string body;
  // The session's scope is sent back only when it has one; otherwise the request omits it.
  if (updated.scope) {
    body = form_body({{"client_id", client->metadata().client_id},
                      {"grant_type", "refresh_token"},
                      {"refresh_token", *updated.refresh_token},
                      {"scope", *updated.scope}});
  } else {
    body = form_body({{"client_id", client->metadata().client_id},
                      {"grant_type", "refresh_token"},
                      {"refresh_token", *updated.refresh_token}});
  }
  auto exchange = co_await post_form(client->http(), server->token_endpoint, std::move(body), *key,
                                     nonce_of(updated.dpop_authserver_nonce));
  // Recorded before the answer is checked, but the record reaches the store only when the whole
  // refresh succeeds.
  updated.dpop_authserver_nonce = exchange.nonce.value_or("");
  auto token = checked_token_answer(exchange, updated.account_did);
  RT_CO_TRY(token);

  updated.access_token = std::move(token->access_token);
  updated.token_type = token->token_type;
  // The answer's scope replaces the old one, or clears it when the answer has none.
  updated.scope = std::move(token->scope);
  // Without a new refresh token the old one stays good (RFC 6749 section 6).
  if (token->refresh_token) updated.refresh_token = std::move(token->refresh_token);
  // An answer without a usable lifetime leaves no expiry, so the next call renews again.
  updated.expires_at = expiry_after(token->expires_in);
  // Written under the same key that was read, replacing the stored record.
  RT_CO_TRY(client->store()->write(key_text, updated));
  co_return updated;
}

}  // namespace atproto::oauth
