/*
 * Fakes the AT Protocol OAuth flow from end to end. A client pushes an authorization request with
 * a DPoP proof, the browser step turns it into a one-time code, and the token endpoint trades that
 * code or a refresh token for DPoP-bound tokens. All server state sits behind mutex_, which
 * answer() takes once, so every private handler runs with it held. check_dpop_proof is shared with
 * OAuthResourceServer, which hooks a FakePds gate and access verifier to demand a proof, the PDS
 * nonce and a token this server issued. The PDS side learns an issued token's sub and bound key
 * through access_token().
 */
#include "fake_authorization_server.hpp"

#include <cctype>
#include <cstdlib>

#include "dpop_proof.hpp"

namespace pellarin::fakes {
namespace {

using Json = nlohmann::json;

// Value of one hex digit in either case, or -1 so that form_decode can reject a malformed %XX
// escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: '+' becomes a space, and a '%' followed by two hex digits becomes that
// byte. A '%' without two hex digits after it is kept as it is. Example: "a+b%2Fc" gives "a b/c".
std::string form_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Encodes for the redirect's query. Letters, digits and -._* pass through, a space becomes '+',
// and every other byte becomes %XX with upper-case hex, so "a b/c" gives "a+b%2Fc".
std::string form_encode(const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// First value of `name` in the parsed form, so a repeated field yields its first occurrence.
// Returns nullopt when the field is absent, and callers compare that against the values they
// require.
std::optional<std::string> field(const std::vector<std::pair<std::string, std::string>>& form,
                                 const std::string& name) {
  for (const auto& [key, value] : form) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// OAuth error body with the given status; the handlers wrap it in with_nonce so the client learns
// the current nonce from every refusal.
Answer oauth_error(int status, const std::string& error, const std::string& description) {
  return Answer::json(status, {{"error", error}, {"error_description", description}});
}

// RFC 7638: SHA-256 over the required members in lexical order, no blanks.
std::string jwk_thumbprint(const atproto::oauth::Jwk& key) {
  // Member order crv, kty, x, y is the lexical order of an EC key's required members, and the
  // values are inserted without any JSON escaping.
  const std::string canonical =
      R"({"crv":")" + key.crv + R"(","kty":")" + key.kty + R"(","x":")" + key.x + R"(","y":")" + key.y + R"("})";
  return sha256_base64url(canonical);
}

// Whether the redirect URI is one the loopback client id lists.
bool client_lists_redirect(const std::string& client_id, const std::string& redirect_uri) {
  const auto mark = client_id.find('?');
  if (!client_id.starts_with("http://localhost") || mark == std::string::npos) return false;
  for (const auto& [name, value] : parse_form(client_id.substr(mark + 1))) {
    if (name == "redirect_uri" && value == redirect_uri) return true;
  }
  return false;
}

}  // namespace

// Splits on '&' and then on the first '=', decoding both sides. Empty segments are skipped, and a
// segment with no '=' gets an empty value. Example: "a=1&&b" gives ("a","1") and ("b",""); an
// empty body gives no pairs.
std::vector<std::pair<std::string, std::string>> parse_form(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // Uses <= so the last segment, which has no '&' after it, is still read; start then passes
  // size() and the loop ends.
  while (start <= body.size()) {
    auto end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      pairs.emplace_back(form_decode(pair.substr(0, eq)),
                         eq == std::string::npos ? "" : form_decode(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
  return pairs;
}

// Names the one issuer as the PDS's authorization server and allows tokens only in the
// Authorization header.
Json protected_resource_metadata(const std::string& resource, const std::string& issuer) {
  return {{"resource", resource},
          {"authorization_servers", {issuer}},
          {"scopes_supported", Json::array()},
          {"bearer_methods_supported", {"header"}}};
}

DpopCheck check_dpop_proof(const RecordedRequest& request, const std::string& url,
                           const std::optional<std::string>& nonce,
                           const std::optional<std::string>& access_token, std::set<std::string>& seen_jti) {
  // result starts as Invalid, so every early return and every failed claim check below reports
  // Invalid along with its reason.
  DpopCheck check;
  const auto header = request.header("DPoP");
  if (!header) {
    check.reason = "no DPoP proof";
    return check;
  }
  auto proof = verify_dpop_proof(*header);
  if (!proof) {
    check.reason = "bad DPoP proof: " + proof.error().text();
    return check;
  }
  const auto& claims = proof->claims;
  // Returns a claim's value only when it is a JSON string. A missing or non-string claim gives
  // nullopt, which compares unequal to any expected string.
  auto text = [&claims](const char* name) {
    auto it = claims.find(name);
    return it != claims.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
  };
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto iat = claims.find("iat");
  // Claims are checked in this order and the first failure wins. Example for iat: with now = 1000,
  // iat 1060 passes and 1061 fails, since the difference may be at most 60 seconds either way.
  if (text("htm") != request.method) {
    check.reason = "DPoP htm does not match";
  } else if (text("htu") != url) {
    check.reason = "DPoP htu does not match: " + text("htu").value_or("(none)") + " for " + url;
  } else if (iat == claims.end() || !iat->is_number_integer() || std::abs(iat->get<long long>() - now) > 60) {
    check.reason = "DPoP iat is missing or not recent";
  } else if (!text("jti") || !seen_jti.insert(*text("jti")).second) {
    check.reason = "DPoP jti is missing or replayed";
  } else if (access_token &&
             text("ath") != sha256_base64url(*access_token)) {
    check.reason = "DPoP ath does not match the access token";
  } else if (!access_token && claims.contains("ath")) {
    check.reason = "DPoP ath without an access token";
  } else {
    // The thumbprint is set even when only the nonce is wrong. The nonce is judged last, so an
    // otherwise valid proof is asked to retry rather than reported invalid.
    check.jkt = jwk_thumbprint(proof->key);
    if (nonce && text("nonce") != nonce) {
      check.result = DpopCheck::Result::NeedsNonce;
      check.reason = "DPoP nonce required";
    } else {
      check.result = DpopCheck::Result::Ok;
    }
  }
  return check;
}

// The handler captures this; server_ is declared last, so it starts after, and stops before, the
// state the handler reads.
FakeAuthorizationServer::FakeAuthorizationServer(int port)
    : server_([this](const RecordedRequest& request) { return answer(request); }, port) {}

void FakeAuthorizationServer::add_account(const std::string& handle, const std::string& did) {
  std::lock_guard lock(mutex_);
  // Both the lower-cased handle and the DID map to the DID, so subject_for resolves either kind of
  // hint with one lookup.
  accounts_[lower_ascii(handle)] = did;
  accounts_[did] = did;
}

void FakeAuthorizationServer::set_subject(std::optional<std::string> did) {
  std::lock_guard lock(mutex_);
  forced_subject_ = std::move(did);
}

// Reads forced_subject_ and accounts_ without locking, since it is called from authorize, which
// runs under mutex_. Example: "@Alice.Test" loses its "@" and is lowered to "alice.test", while a
// DID keeps its case. A hint that no account matches gets a fixed fallback DID.
std::string FakeAuthorizationServer::subject_for(const std::string& login_hint) const {
  if (forced_subject_) return *forced_subject_;
  std::string name = login_hint;
  if (name.starts_with("at://")) {
    name = name.substr(5);
  } else if (name.starts_with("@")) {
    name = name.substr(1);
  }
  auto it = accounts_.find(name.starts_with("did:") ? name : lower_ascii(name));
  return it == accounts_.end() ? "did:plc:nosuchaccountnosuchaccou" : it->second;
}
void FakeAuthorizationServer::set_offers_par(bool offers) {
  std::lock_guard lock(mutex_);
  offers_par_ = offers;
}
void FakeAuthorizationServer::set_denies(bool denies) {
  std::lock_guard lock(mutex_);
  denies_ = denies;
}
void FakeAuthorizationServer::set_callback_issuer(std::optional<std::string> iss) {
  std::lock_guard lock(mutex_);
  callback_issuer_ = std::move(iss);
}
void FakeAuthorizationServer::set_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  token_lifetime_ = lifetime;
}
// Bumps the serial behind "as-nonce-N"; a proof that still carries the old nonce gets
// use_dpop_nonce along with the new one.
void FakeAuthorizationServer::rotate_nonce() {
  std::lock_guard lock(mutex_);
  ++nonce_serial_;
}
std::string FakeAuthorizationServer::current_nonce() const {
  std::lock_guard lock(mutex_);
  return "as-nonce-" + std::to_string(nonce_serial_);
}

std::optional<FakeAuthorizationServer::IssuedToken> FakeAuthorizationServer::access_token(
    const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = access_tokens_.find(token);
  if (it == access_tokens_.end()) return std::nullopt;
  return it->second;
}

void FakeAuthorizationServer::expire_access_tokens() {
  std::lock_guard lock(mutex_);
  // One second in the past, so the PDS gate's expires <= now test refuses each of them.
  const auto past = std::chrono::system_clock::now() - std::chrono::seconds(1);
  for (auto& [token, issued] : access_tokens_) issued.expires = past;
}

void FakeAuthorizationServer::expire_next_tokens(int count) {
  std::lock_guard lock(mutex_);
  // issue_tokens counts this down by one for each token it issues.
  born_expired_ = count;
}

int FakeAuthorizationServer::granted(const std::string& grant_type) const {
  std::lock_guard lock(mutex_);
  auto it = granted_.find(grant_type);
  return it == granted_.end() ? 0 : it->second;
}

Answer FakeAuthorizationServer::answer(const RecordedRequest& request) {
  // Held for the whole request, so the handlers and helpers below read and change state without
  // locking again. With PAR turned off, POST /oauth/par falls through to the 404.
  std::lock_guard lock(mutex_);
  if (request.method == "GET" && request.path == "/.well-known/oauth-authorization-server") return metadata();
  if (request.method == "POST" && request.path == "/oauth/par" && offers_par_) return pushed_authorization(request);
  if (request.method == "GET" && request.path == "/oauth/authorize") return authorize(request);
  if (request.method == "POST" && request.path == "/oauth/token") return token(request);
  return Answer::json(404, {{"error", "not_found"}});
}

Answer FakeAuthorizationServer::metadata() const {
  const std::string base = issuer();
  Json document = {
      {"issuer", base},
      {"authorization_endpoint", base + "/oauth/authorize"},
      {"token_endpoint", base + "/oauth/token"},
      {"revocation_endpoint", base + "/oauth/revoke"},
      {"require_pushed_authorization_requests", true},
      {"authorization_response_iss_parameter_supported", true},
      {"scopes_supported", {"atproto", "transition:generic"}},
      {"response_types_supported", {"code"}},
      {"response_modes_supported", {"query", "fragment"}},
      {"grant_types_supported", {"authorization_code", "refresh_token"}},
      {"code_challenge_methods_supported", {"S256"}},
      {"token_endpoint_auth_methods_supported", {"none", "private_key_jwt"}},
      {"dpop_signing_alg_values_supported", {"ES256"}},
      {"client_id_metadata_document_supported", true},
  };
  // Without PAR the endpoint is left out and the requirement is set back to false, so the client
  // sees metadata that offers no pushed authorization.
  if (offers_par_) {
    document["pushed_authorization_request_endpoint"] = base + "/oauth/par";
  } else {
    document["require_pushed_authorization_requests"] = false;
  }
  return Answer::json(200, document);
}

// Reads nonce_serial_ unlocked; every caller runs under the mutex_ taken in answer().
Answer FakeAuthorizationServer::with_nonce(Answer answer) const {
  answer.headers.emplace_back("DPoP-Nonce", "as-nonce-" + std::to_string(nonce_serial_));
  return answer;
}

// Every proof here must carry the current nonce, and none may carry ath, since no access token is
// passed. htu is the issuer plus the path only, with no query. Both refusals carry the DPoP-Nonce
// header so the client can retry. On success, check is left holding the proof key's thumbprint for
// the caller.
std::optional<Answer> FakeAuthorizationServer::refuse_dpop(const RecordedRequest& request, DpopCheck& check) {
  const std::string nonce = "as-nonce-" + std::to_string(nonce_serial_);
  check = check_dpop_proof(request, issuer() + request.path, nonce, std::nullopt, seen_jti_);
  if (check.result == DpopCheck::Result::NeedsNonce) {
    return with_nonce(oauth_error(400, "use_dpop_nonce", "Authorization server requires nonce in DPoP proof"));
  }
  if (check.result == DpopCheck::Result::Invalid) return with_nonce(oauth_error(400, "invalid_dpop_proof", check.reason));
  return std::nullopt;
}

Answer FakeAuthorizationServer::pushed_authorization(const RecordedRequest& request) {
  DpopCheck check;
  // The DPoP check comes before the form, so a request without the current nonce is refused before
  // its parameters are read. The proof key's thumbprint is stored with the request and later binds
  // the code and the tokens.
  if (auto refused = refuse_dpop(request, check)) return *refused;
  const auto form = parse_form(request.body);
  Pending pending;
  auto client_id = field(form, "client_id");
  auto redirect_uri = field(form, "redirect_uri");
  auto state = field(form, "state");
  auto scope = field(form, "scope");
  auto challenge = field(form, "code_challenge");
  if (!client_id || !redirect_uri || !state || !scope || !challenge || field(form, "response_type") != "code" ||
      field(form, "code_challenge_method") != "S256") {
    return with_nonce(oauth_error(400, "invalid_request", "missing or invalid authorization parameters"));
  }
  if (!client_lists_redirect(*client_id, *redirect_uri)) {
    return with_nonce(oauth_error(400, "invalid_request", "redirect_uri is not one of the client's"));
  }
  pending = Pending{*client_id, *redirect_uri, *state, *scope, *challenge, field(form, "login_hint").value_or(""),
                    check.jkt};
  // serial_ is shared by request URIs, codes and tokens, so the numbers only grow across all
  // three.
  const std::string request_uri = "urn:ietf:params:oauth:request_uri:req-" + std::to_string(++serial_);
  pending_[request_uri] = std::move(pending);
  return with_nonce(Answer::json(201, {{"request_uri", request_uri}, {"expires_in", 299}}));
}

Answer FakeAuthorizationServer::authorize(const RecordedRequest& request) {
  // No DPoP here, since this is the browser's step. The request URI must be pending, and the
  // client_id must match the one pushed with it.
  auto it = pending_.find(request.param("request_uri").value_or(""));
  if (it == pending_.end() || request.param("client_id") != it->second.client_id) {
    return Answer::text(400, "unknown authorization request");
  }
  // Copied before it is erased, and erased even when the user denies, so a second visit gets the
  // 400.
  const Pending pending = it->second;
  pending_.erase(it);  // a request URI is good once
  std::string location = pending.redirect_uri + "?";
  // An overriding iss lets a test send a callback that names another issuer.
  const std::string iss = callback_issuer_.value_or(issuer());
  if (denies_) {
    location += "error=access_denied&error_description=" + form_encode("The user denied access") +
                "&state=" + form_encode(pending.state) + "&iss=" + form_encode(iss);
  } else {
    const std::string code = "code-" + std::to_string(++serial_);
    // The subject is fixed at consent from the login hint, so later calls to set_subject or
    // add_account do not change this code's tokens.
    codes_[code] = Grant{subject_for(pending.login_hint), pending.client_id, pending.scope,
                         pending.jkt,  pending.redirect_uri,          pending.code_challenge};
    location += "code=" + form_encode(code) + "&state=" + form_encode(pending.state) + "&iss=" + form_encode(iss);
  }
  Answer answer = Answer::text(302, "");
  answer.headers.emplace_back("Location", location);
  return answer;
}

Answer FakeAuthorizationServer::token(const RecordedRequest& request) {
  DpopCheck check;
  // Both grants need a valid proof with the current nonce, and the proof key must be the one the
  // code or refresh token is bound to.
  if (auto refused = refuse_dpop(request, check)) return *refused;
  const auto form = parse_form(request.body);
  const auto grant_type = field(form, "grant_type").value_or("");
  const auto client_id = field(form, "client_id").value_or("");
  if (grant_type == "authorization_code") {
    auto it = codes_.find(field(form, "code").value_or(""));
    if (it == codes_.end()) return with_nonce(oauth_error(400, "invalid_grant", "unknown or used code"));
    const Grant grant = it->second;
    // The code is erased before any of the checks below, so a failed exchange also uses it up and
    // a retry gets "unknown or used code".
    codes_.erase(it);
    if (client_id != grant.client_id || field(form, "redirect_uri") != grant.redirect_uri) {
      return with_nonce(oauth_error(400, "invalid_grant", "client or redirect_uri differs"));
    }
    // PKCE S256: the base64url SHA-256 of the verifier must equal the challenge pushed at PAR.
    if (sha256_base64url(field(form, "code_verifier").value_or("")) != grant.code_challenge) {
      return with_nonce(oauth_error(400, "invalid_grant", "code_verifier does not match"));
    }
    // The key of this token request's proof must be the key of the PAR proof.
    if (check.jkt != grant.jkt) return with_nonce(oauth_error(400, "invalid_dpop_proof", "another DPoP key"));
    return with_nonce(issue_tokens(grant, grant_type));
  }
  if (grant_type == "refresh_token") {
    auto it = refresh_tokens_.find(field(form, "refresh_token").value_or(""));
    if (it == refresh_tokens_.end()) return with_nonce(oauth_error(400, "invalid_grant", "unknown or used refresh token"));
    const Grant grant = it->second;
    refresh_tokens_.erase(it);  // refresh tokens rotate
    // The token is already erased, so a refusal for the wrong client still spends it.
    if (client_id != grant.client_id) return with_nonce(oauth_error(400, "invalid_grant", "client differs"));
    if (check.jkt != grant.jkt) return with_nonce(oauth_error(400, "invalid_dpop_proof", "another DPoP key"));
    return with_nonce(issue_tokens(grant, grant_type));
  }
  return with_nonce(oauth_error(400, "unsupported_grant_type", "unsupported grant type"));
}

// Access and refresh tokens share one serial, e.g. "at-7" and "rt-7". The new refresh grant keeps
// sub, client, scope and key, but no redirect URI or challenge. expires_in always reports
// token_lifetime_, even for a token born expired.
Answer FakeAuthorizationServer::issue_tokens(const Grant& grant, const std::string& grant_type) {
  const std::string serial = std::to_string(++serial_);
  const std::string access = "at-" + serial;
  const std::string refresh = "rt-" + serial;
  const auto now = std::chrono::system_clock::now();
  const auto expires = born_expired_ > 0 ? now - std::chrono::seconds(1) : now + token_lifetime_;
  if (born_expired_ > 0) --born_expired_;
  access_tokens_[access] = IssuedToken{grant.sub, grant.jkt, grant.scope, expires};
  refresh_tokens_[refresh] = Grant{grant.sub, grant.client_id, grant.scope, grant.jkt, "", ""};
  // Counted only here, so granted() counts exchanges that gave tokens, not refused requests.
  ++granted_[grant_type];
  return Answer::json(200, {{"access_token", access},
                            {"token_type", "DPoP"},
                            {"refresh_token", refresh},
                            {"scope", grant.scope},
                            {"expires_in", token_lifetime_.count()},
                            {"sub", grant.sub}});
}

// Shared through shared_ptr by the PDS hooks and the OAuthResourceServer handle, so it lives as
// long as either. Its mutex guards the nonce serial, the jti set and the two counters.
struct OAuthResourceServer::State {
  std::shared_ptr<FakeAuthorizationServer> auth;
  mutable std::mutex mutex;
  // Starts at 1, so the first PDS nonce is "pds-nonce-1".
  int nonce_serial = 1;
  std::set<std::string> seen_jti;
  int nonce_refusals = 0;
  int token_refusals = 0;

  // The caller must hold mutex.
  std::string nonce_locked() const { return "pds-nonce-" + std::to_string(nonce_serial); }

  // Builds a 401 XRPC error plus a WWW-Authenticate DPoP challenge. The description is escaped for
  // a quoted string with a backslash before each '"' and '\'. Any error other than invalid_token
  // is named UseDpopNonce in the XRPC body.
  static Answer challenge(const std::string& error, const std::string& description) {
    Answer answer = FakePds::xrpc_error(401, error == "invalid_token" ? "InvalidToken" : "UseDpopNonce", description);
    std::string quoted;
    for (char c : description) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    answer.headers.emplace_back("WWW-Authenticate",
                                "DPoP error=\"" + error + "\", error_description=\"" + quoted + "\"");
    return answer;
  }

  // Runs before the PDS's own handling: nullopt lets the call through, and an Answer ends it. The
  // metadata path needs no token, and a call without a DPoP Authorization header passes untouched,
  // which leaves Bearer calls to the PDS.
  std::optional<Answer> gate(FakePds& pds, const RecordedRequest& request) {
    if (request.path == "/.well-known/oauth-protected-resource") {
      return Answer::json(200, protected_resource_metadata(pds.url(), auth->issuer()));
    }
    const auto authorization = request.header("Authorization");
    if (!authorization || !authorization->starts_with("DPoP ")) return std::nullopt;
    const std::string token = authorization->substr(5);

    std::lock_guard lock(mutex);
    const std::string nonce = nonce_locked();
    // The token is passed as access_token, so ath must equal its SHA-256; htu is the PDS URL plus
    // the path.
    DpopCheck check = check_dpop_proof(request, pds.url() + request.path, nonce, token, seen_jti);
    if (check.result == DpopCheck::Result::NeedsNonce) {
      ++nonce_refusals;
      Answer answer = challenge("use_dpop_nonce", "Resource server requires nonce in DPoP proof");
      answer.headers.emplace_back("DPoP-Nonce", nonce);
      return answer;
    }
    if (check.result == DpopCheck::Result::Invalid) return challenge("invalid_dpop_proof", check.reason);
    // Looked up only after the proof passes, so a bad proof is reported as such even for an
    // unknown token. The message for an expired token differs from the one for an unknown token.
    const auto issued = auth->access_token(token);
    if (!issued || issued->expires <= std::chrono::system_clock::now()) {
      ++token_refusals;
      return challenge("invalid_token", issued ? "\"exp\" claim timestamp check failed" : "Invalid token");
    }
    // The proof is valid but made with a key other than the one the token was bound to at issue.
    if (issued->jkt != check.jkt) return challenge("invalid_dpop_proof", "the token is bound to another key");
    return std::nullopt;
  }
};

OAuthResourceServer::OAuthResourceServer(FakePds& pds, std::shared_ptr<FakeAuthorizationServer> auth)
    : state_(std::make_shared<State>()) {
  state_->auth = std::move(auth);
  std::shared_ptr<State> state = state_;
  // Each hook captures its own shared_ptr to State, so both keep working if this object is
  // destroyed before the PDS.
  pds.set_gate([state](FakePds& served, const RecordedRequest& request) { return state->gate(served, request); });
  pds.set_access_verifier(
      [state](FakePds& served, const RecordedRequest& request) -> std::expected<std::string, Answer> {
        const auto authorization = request.header("Authorization");
        if (authorization && authorization->starts_with("DPoP ")) {
          // The gate has checked the proof and the token already.
          if (auto issued = state->auth->access_token(authorization->substr(5))) return issued->sub;
          return std::unexpected(State::challenge("invalid_token", "Invalid token"));
        }
        // Calls without a DPoP header keep the PDS's Bearer check.
        return served.verify_bearer_access(request);
      });
}

std::string OAuthResourceServer::nonce() const {
  std::lock_guard lock(state_->mutex);
  return state_->nonce_locked();
}

void OAuthResourceServer::rotate_nonce() {
  std::lock_guard lock(state_->mutex);
  ++state_->nonce_serial;
}

int OAuthResourceServer::nonce_refusals() const {
  std::lock_guard lock(state_->mutex);
  return state_->nonce_refusals;
}

int OAuthResourceServer::token_refusals() const {
  std::lock_guard lock(state_->mutex);
  return state_->token_refusals;
}

}  // namespace pellarin::fakes
