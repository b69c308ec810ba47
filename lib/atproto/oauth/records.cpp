/*
 * Converts session store entries to and from JSON. Reading starts at parse_store_entry: it checks
 * the one-member wrapper and hands the inner object to a read_* function. Each read_* function
 * reads every field through one FieldReader, whose failures stick, and drops the record only after
 * all fields are read. Writing uses to_json overloads on ordered_json, so members appear in the
 * order they are assigned. entry_to_json picks the wrapper key from the variant alternative the
 * entry holds.
 */
#include "atproto/oauth/records.hpp"

namespace atproto::oauth {
namespace {

using Json = nlohmann::ordered_json;

// Reads the members of one record object; any missing or mistyped required
// member marks the whole record as unreadable.
class FieldReader {
 public:
  // ok_ starts true and only ever turns false. On failure, each accessor returns an empty value so
  // that the caller can keep reading the remaining fields.
  explicit FieldReader(const Json& object) : object_(object) {}

  bool ok() const { return ok_; }

  std::string text(const char* name) {
    auto it = object_.find(name);
    // Unlike optional_text, a null required member fails the record.
    if (it == object_.end() || !it->is_string()) {
      ok_ = false;
      return {};
    }
    return it->get<std::string>();
  }

  // Absent or null gives nothing; any other non-text fails the record.
  std::optional<std::string> optional_text(const char* name) {
    auto it = object_.find(name);
    if (it == object_.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      ok_ = false;
      return std::nullopt;
    }
    return it->get<std::string>();
  }

  std::vector<std::string> texts(const char* name) {
    std::vector<std::string> out;
    auto it = object_.find(name);
    // An empty array is accepted. A single non-text item fails the record and discards the items
    // already read.
    if (it == object_.end() || !it->is_array()) {
      ok_ = false;
      return out;
    }
    for (const auto& item : *it) {
      if (!item.is_string()) {
        ok_ = false;
        return {};
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  Jwk jwk(const char* name) {
    auto it = object_.find(name);
    // A missing member and a member that parse_jwk rejects both fail the record.
    std::optional<Jwk> key = it == object_.end() ? std::nullopt : parse_jwk(*it);
    if (!key) {
      ok_ = false;
      return {};
    }
    return std::move(*key);
  }

  TokenType token_type(const char* name) {
    // A missing field already fails inside text() and gives "", which matches neither name. The
    // comparison is case-sensitive, so "dpop" also fails.
    const std::string value = text(name);
    if (value == "DPoP") return TokenType::DPoP;
    if (value == "Bearer") return TokenType::Bearer;
    ok_ = false;
    return TokenType::DPoP;
  }

 private:
  const Json& object_;
  bool ok_ = true;
};

// Members are assigned one by one so that the object keeps this order.
void put_optional(Json& json, const char* name, const std::optional<std::string>& value) {
  // Absent values are left out. optional_text reads a missing member and a null the same way, so
  // both writers read back to the same record.
  if (value) json[name] = *value;
}

void put_nullable(Json& json, const char* name, const std::optional<std::string>& value) {
  json[name] = value ? Json(*value) : Json(nullptr);
}

std::optional<OAuthStateRecord> read_oauth_state(const Json& object) {
  FieldReader in(object);
  OAuthStateRecord r;
  r.state = in.text("state");
  r.authserver_url = in.text("authserver_url");
  r.account_did = in.optional_text("account_did");
  r.scopes = in.texts("scopes");
  r.request_uri = in.text("request_uri");
  r.authserver_token_endpoint = in.text("authserver_token_endpoint");
  r.authserver_revocation_endpoint = in.optional_text("authserver_revocation_endpoint");
  r.pkce_verifier = in.text("pkce_verifier");
  r.dpop_key = in.jwk("dpop_key");
  r.dpop_authserver_nonce = in.optional_text("dpop_authserver_nonce");
  // Checked only after every field is read, so any single bad field drops the whole record.
  if (!in.ok()) return std::nullopt;
  return r;
}

std::optional<OAuthSessionRecord> read_oauth_session(const Json& object) {
  FieldReader in(object);
  OAuthSessionRecord r;
  r.account_did = in.text("account_did");
  r.session_id = in.text("session_id");
  r.host_url = in.text("host_url");
  r.authserver_url = in.text("authserver_url");
  r.authserver_token_endpoint = in.text("authserver_token_endpoint");
  r.authserver_revocation_endpoint = in.optional_text("authserver_revocation_endpoint");
  r.scopes = in.texts("scopes");
  r.dpop_key = in.jwk("dpop_key");
  // Both session nonces are required texts but may be empty. send_prepared_request treats an empty
  // host nonce as no nonce.
  r.dpop_authserver_nonce = in.text("dpop_authserver_nonce");
  r.dpop_host_nonce = in.text("dpop_host_nonce");
  r.iss = in.text("iss");
  r.sub = in.text("sub");
  r.aud = in.text("aud");
  r.scope = in.optional_text("scope");
  r.refresh_token = in.optional_text("refresh_token");
  r.access_token = in.text("access_token");
  r.token_type = in.token_type("token_type");
  r.expires_at = in.optional_text("expires_at");
  if (!in.ok()) return std::nullopt;
  return r;
}

std::optional<AtpSessionRecord> read_atp_session(const Json& object) {
  FieldReader in(object);
  AtpSessionRecord r;
  r.access_jwt = in.text("access_jwt");
  r.refresh_jwt = in.text("refresh_jwt");
  r.did = in.text("did");
  r.pds = in.optional_text("pds");
  r.session_id = in.text("session_id");
  r.handle = in.text("handle");
  if (!in.ok()) return std::nullopt;
  return r;
}

template <class Record>
std::optional<StoreEntry> as_entry(std::optional<Record> record) {
  // Lifts a read record into the StoreEntry variant, passing an unreadable record on as nothing.
  if (!record) return std::nullopt;
  return StoreEntry(std::move(*record));
}

}  // namespace

void to_json(Json& json, const TokenType& type) {
  // Writes the exact texts that FieldReader::token_type accepts, so a record reads back with the
  // same type.
  json = type == TokenType::DPoP ? "DPoP" : "Bearer";
}

void to_json(Json& json, const OAuthStateRecord& r) {
  json = Json::object();
  json["state"] = r.state;
  json["authserver_url"] = r.authserver_url;
  put_optional(json, "account_did", r.account_did);
  json["scopes"] = r.scopes;
  json["request_uri"] = r.request_uri;
  json["authserver_token_endpoint"] = r.authserver_token_endpoint;
  put_optional(json, "authserver_revocation_endpoint", r.authserver_revocation_endpoint);
  json["pkce_verifier"] = r.pkce_verifier;
  json["dpop_key"] = r.dpop_key;
  put_optional(json, "dpop_authserver_nonce", r.dpop_authserver_nonce);
}

void to_json(Json& json, const OAuthSessionRecord& r) {
  json = Json::object();
  json["account_did"] = r.account_did;
  json["session_id"] = r.session_id;
  json["host_url"] = r.host_url;
  json["authserver_url"] = r.authserver_url;
  json["authserver_token_endpoint"] = r.authserver_token_endpoint;
  put_optional(json, "authserver_revocation_endpoint", r.authserver_revocation_endpoint);
  json["scopes"] = r.scopes;
  json["dpop_key"] = r.dpop_key;
  json["dpop_authserver_nonce"] = r.dpop_authserver_nonce;
  json["dpop_host_nonce"] = r.dpop_host_nonce;
  json["iss"] = r.iss;
  json["sub"] = r.sub;
  json["aud"] = r.aud;
  put_nullable(json, "scope", r.scope);
  put_nullable(json, "refresh_token", r.refresh_token);
  json["access_token"] = r.access_token;
  json["token_type"] = r.token_type;
  put_nullable(json, "expires_at", r.expires_at);
}

void to_json(Json& json, const AtpSessionRecord& r) {
  json = Json::object();
  json["access_jwt"] = r.access_jwt;
  json["refresh_jwt"] = r.refresh_jwt;
  json["did"] = r.did;
  put_optional(json, "pds", r.pds);
  json["session_id"] = r.session_id;
  json["handle"] = r.handle;
}

Json entry_to_json(const StoreEntry& entry) {
  Json json = Json::object();
  std::visit(
      [&json](const auto& record) {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, OAuthStateRecord>) {
          json["OAuthState"] = record;
        } else if constexpr (std::is_same_v<Record, OAuthSessionRecord>) {
          json["OAuth"] = record;
        } else {
          // The remaining alternative is AtpSessionRecord.
          json["Atp"] = record;
        }
      },
      entry);
  return json;
}

std::optional<StoreEntry> parse_store_entry(const Json& json) {
  // Exactly one member is allowed: {"OAuth": {...}, "Atp": {...}} gives nothing, and so does an
  // empty object.
  if (!json.is_object() || json.size() != 1) return std::nullopt;
  const auto it = json.begin();
  const std::string& kind = it.key();
  const Json& record = it.value();
  if (!record.is_object()) return std::nullopt;
  if (kind == "OAuthState") return as_entry(read_oauth_state(record));
  if (kind == "OAuth") return as_entry(read_oauth_session(record));
  if (kind == "Atp") return as_entry(read_atp_session(record));
  // Kind names are matched case-sensitively, and an unknown kind gives nothing.
  return std::nullopt;
}

std::string pending_authorization_key(std::string_view state) {
  // State "abc" gives the key "authreq_abc".
  return "authreq_" + std::string(state);
}

std::string session_key(std::string_view account_did, std::string_view session_id) {
  // "did:plc:x" and "s1" give the key "did:plc:x_s1".
  return std::string(account_did) + "_" + std::string(session_id);
}

}  // namespace atproto::oauth
