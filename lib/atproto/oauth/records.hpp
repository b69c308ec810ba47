// The entries of the OAuth session store file: a pending authorization, an
// OAuth session, or an app-password session, each written as an object with
// one member that names its kind ("OAuthState", "OAuth", "Atp").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "atproto/oauth/dpop.hpp"

namespace atproto::oauth {

// An authorization request that was pushed and waits for its callback.
struct OAuthStateRecord {
  std::string state;
  std::string authserver_url;
  std::optional<std::string> account_did;  // none when the login started from an address
  std::vector<std::string> scopes;
  std::string request_uri;
  std::string authserver_token_endpoint;
  std::optional<std::string> authserver_revocation_endpoint;
  std::string pkce_verifier;
  Jwk dpop_key;  // private form, with "d"
  std::optional<std::string> dpop_authserver_nonce;

  friend bool operator==(const OAuthStateRecord&, const OAuthStateRecord&) = default;
};

enum class TokenType { DPoP, Bearer };

// A logged-in OAuth session with its tokens.
struct OAuthSessionRecord {
  std::string account_did;
  std::string session_id;
  std::string host_url;
  std::string authserver_url;
  std::string authserver_token_endpoint;
  std::optional<std::string> authserver_revocation_endpoint;
  std::vector<std::string> scopes;
  Jwk dpop_key;  // private form, with "d"
  std::string dpop_authserver_nonce;
  std::string dpop_host_nonce;
  std::string iss;
  std::string sub;
  std::string aud;
  std::optional<std::string> scope;
  std::optional<std::string> refresh_token;
  std::string access_token;
  TokenType token_type = TokenType::DPoP;
  std::optional<std::string> expires_at;  // AT Protocol datetime text

  friend bool operator==(const OAuthSessionRecord&, const OAuthSessionRecord&) = default;
};

// An app-password session; read, never written by the OAuth client.
struct AtpSessionRecord {
  std::string access_jwt;
  std::string refresh_jwt;
  std::string did;
  std::optional<std::string> pds;
  std::string session_id;
  std::string handle;

  friend bool operator==(const AtpSessionRecord&, const AtpSessionRecord&) = default;
};

using StoreEntry = std::variant<OAuthStateRecord, OAuthSessionRecord, AtpSessionRecord>;

// The record's own object, members in their written order. Optional members
// marked "left out" above are omitted when absent; `scope`, `refresh_token`
// and `expires_at` of a session are written as null.
void to_json(nlohmann::ordered_json& json, const OAuthStateRecord& record);
void to_json(nlohmann::ordered_json& json, const OAuthSessionRecord& record);
void to_json(nlohmann::ordered_json& json, const AtpSessionRecord& record);
void to_json(nlohmann::ordered_json& json, const TokenType& type);

// The entry value: {"OAuthState": {...}}, {"OAuth": {...}} or {"Atp": {...}}.
nlohmann::ordered_json entry_to_json(const StoreEntry& entry);

// Reads an entry value. Gives nothing for anything but an object with exactly
// one member naming a kind whose record has every required field with the
// right type. Members a record does not know are ignored.
std::optional<StoreEntry> parse_store_entry(const nlohmann::ordered_json& json);

// Entry keys: "authreq_" + state, and account DID + "_" + session id.
std::string pending_authorization_key(std::string_view state);
std::string session_key(std::string_view account_did, std::string_view session_id);

}  // namespace atproto::oauth
