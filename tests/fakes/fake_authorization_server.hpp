// A fake OAuth authorization server of the AT Protocol's profile, on
// 127.0.0.1 over plain HTTP (a loopback issuer, which clients accept):
//
//   GET  /.well-known/oauth-authorization-server  metadata (RFC 8414), PAR required
//   POST /oauth/par        pushed authorization request (RFC 9126) with a DPoP proof
//   GET  /oauth/authorize  the user's consent: 302 to the redirect URI with
//                          code, state and iss (or error=access_denied)
//   POST /oauth/token      authorization_code and refresh_token grants, DPoP-bound
//
// Like the reference server, it answers the first DPoP request that lacks
// its current nonce with 400 {"error":"use_dpop_nonce"} and a DPoP-Nonce
// header, and checks every proof (signature, htm, htu, iat, jti replay,
// nonce, and the key the tokens are bound to). The access tokens it issues
// can be looked up, so that a fake PDS can accept them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "http_fake.hpp"
#include "pds.hpp"

namespace pellarin::fakes {

// The outcome of checking the DPoP proof of one request.
struct DpopCheck {
  enum class Result { Ok, Invalid, NeedsNonce };
  Result result = Result::Invalid;
  std::string jkt;     // the proof key's JWK thumbprint (RFC 7638), when the proof verified
  std::string reason;  // why it failed
};

// Checks the "DPoP" header of `request`: a proof with a valid ES256
// signature, "htm" = the method, "htu" = `url`, "iat" within a minute of
// now, a "jti" not seen before (recorded in `seen_jti`), "nonce" equal to
// `nonce` when one is required, and "ath" matching `access_token` when
// given.
DpopCheck check_dpop_proof(const RecordedRequest& request, const std::string& url,
                           const std::optional<std::string>& nonce,
                           const std::optional<std::string>& access_token, std::set<std::string>& seen_jti);

// The pairs of an application/x-www-form-urlencoded body, in order.
std::vector<std::pair<std::string, std::string>> parse_form(const std::string& body);

// A PDS's /.well-known/oauth-protected-resource document.
nlohmann::json protected_resource_metadata(const std::string& resource, const std::string& issuer);

class FakeAuthorizationServer {
 public:
  explicit FakeAuthorizationServer(int port = 0);

  // "http://127.0.0.1:<port>": the issuer, and the base of every endpoint.
  std::string issuer() const { return server_.base_url(); }
  HttpFake& server() { return server_; }

  // --- How the server behaves (all may change between requests) ---
  // An account the user can log in as: a `login_hint` naming its handle
  // (any letter case, "@" or "at://" before it) or its DID gives its DID as
  // the tokens' `sub`.
  void add_account(const std::string& handle, const std::string& did);
  // The DID every login gets as `sub` from now on, whatever the hint (the
  // user logs in as someone else); nullopt goes back to the hint.
  void set_subject(std::optional<std::string> did);
  // Leaves the pushed authorization request endpoint out of the metadata.
  void set_offers_par(bool offers);
  // The user refuses: the authorize step redirects with error=access_denied.
  void set_denies(bool denies);
  // The `iss` put on the redirect (default: the issuer).
  void set_callback_issuer(std::optional<std::string> iss);
  // The `expires_in` of new access tokens (default one hour).
  void set_token_lifetime(std::chrono::seconds lifetime);
  // A new DPoP nonce: the next request with the old one is asked to retry.
  void rotate_nonce();
  std::string current_nonce() const;

  // --- What it issued ---
  struct IssuedToken {
    std::string sub;
    std::string jkt;  // the DPoP key the token is bound to
    std::string scope;
    std::chrono::system_clock::time_point expires;
  };
  // The access token's grant, when this server issued it.
  std::optional<IssuedToken> access_token(const std::string& token) const;
  // Every access token issued so far counts as expired from now on.
  void expire_access_tokens();
  // The next `count` access tokens are expired at once for the PDS, while
  // their `expires_in` still says they last (a PDS that refuses a token the
  // client thinks good).
  void expire_next_tokens(int count);
  // How many token requests of each grant type were answered with tokens.
  int granted(const std::string& grant_type) const;

 private:
  struct Pending {
    std::string client_id;
    std::string redirect_uri;
    std::string state;
    std::string scope;
    std::string code_challenge;
    std::string login_hint;
    std::string jkt;
  };
  struct Grant {
    std::string sub;
    std::string client_id;
    std::string scope;
    std::string jkt;
    std::string redirect_uri;       // codes only
    std::string code_challenge;     // codes only
  };

  Answer answer(const RecordedRequest& request);
  Answer metadata() const;
  Answer pushed_authorization(const RecordedRequest& request);
  Answer authorize(const RecordedRequest& request);
  Answer token(const RecordedRequest& request);
  // Checks the proof; an Answer when the request is refused.
  std::optional<Answer> refuse_dpop(const RecordedRequest& request, DpopCheck& check);
  Answer issue_tokens(const Grant& grant, const std::string& grant_type);
  Answer with_nonce(Answer answer) const;
  std::string subject_for(const std::string& login_hint) const;

  mutable std::mutex mutex_;
  std::optional<std::string> forced_subject_;
  std::map<std::string, std::string> accounts_;  // lower-case handle or DID -> DID
  bool offers_par_ = true;
  bool denies_ = false;
  std::optional<std::string> callback_issuer_;
  std::chrono::seconds token_lifetime_{3600};
  int born_expired_ = 0;
  int nonce_serial_ = 1;
  int serial_ = 0;
  std::set<std::string> seen_jti_;
  std::map<std::string, Pending> pending_;  // by request URI
  std::map<std::string, Grant> codes_;
  std::map<std::string, Grant> refresh_tokens_;
  std::map<std::string, IssuedToken> access_tokens_;
  std::map<std::string, int> granted_;
  HttpFake server_;  // last: stops before the state goes
};

// Makes `pds` a resource server of `auth`, as a PDS is of its entryway:
//   GET /.well-known/oauth-protected-resource names `auth`;
//   a call with "Authorization: DPoP <token>" must carry a valid proof for
//   it (htu, ath, a fresh jti, the key the token is bound to) with the PDS's
//   current nonce: the first proof without it gets 401 WWW-Authenticate
//   DPoP error="use_dpop_nonce" and a DPoP-Nonce header; a token `auth` did
//   not issue, or one that has expired, gets 401 WWW-Authenticate DPoP
//   error="invalid_token";
//   methods that authenticate accept such a token as its `sub`'s (and
//   Bearer tokens as before).
class OAuthResourceServer {
 public:
  OAuthResourceServer(FakePds& pds, std::shared_ptr<FakeAuthorizationServer> auth);

  std::string nonce() const;
  // A new nonce: the next call with the old one is asked to retry.
  void rotate_nonce();
  // Calls refused for a nonce, and for their token.
  int nonce_refusals() const;
  int token_refusals() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pellarin::fakes
