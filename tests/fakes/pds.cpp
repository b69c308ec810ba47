/*
 * Fakes an atproto PDS: accounts, records in creation order, and access and refresh tokens, all
 * under one mutex. Every request goes through dispatch(), which first tries an optional gate, then
 * requires "/xrpc/" and takes the NSID after it. It then serves a queued scripted answer if one
 * waits, and otherwise calls the method registered for that NSID. The constructor registers four
 * methods, which tests can replace, queue answers ahead of, or give a different access check. One
 * counter numbers both records and sessions.
 */
#include "pds.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace pellarin::fakes {
namespace {

// Digits 2 to 7 precede the letters here as in ASCII, so comparing TID strings compares their
// numeric values.
constexpr char sortable_base32[] = "234567abcdefghijklmnopqrstuvwxyz";
constexpr char lower_base32[] = "abcdefghijklmnopqrstuvwxyz234567";

// A record key in the TID form: 13 characters whose order is the order of
// the records' making.
std::string tid(long long sequence) {
  // Microseconds from a fixed moment, ten low bits of clock id left zero.
  std::uint64_t value = (1714564800000000ull + static_cast<std::uint64_t>(sequence)) << 10;
  std::string text;
  // Reads five bits at a time from bit 60 down to bit 0, so all 64 bits are used and the first
  // character sees only four. A later sequence number therefore always gives a string that sorts
  // after an earlier one.
  for (int i = 0; i < 13; ++i) text += sortable_base32[(value >> (60 - 5 * i)) & 31];
  return text;
}

// A CIDv1 text (dag-cbor, sha-256) derived from the value: stable, unique
// enough for tests, and the right shape.
std::string fake_cid(const std::string& seed) {
  std::string cid = "bafyrei";
  // After "bafyrei", each round appends up to 12 letters until the text is 59 long. The 52 letters
  // take five rounds, with 12 in each of the first four and 4 in the last. Each round rehashes the
  // seed with the round number mixed into the start.
  for (std::uint64_t round = 0; cid.size() < 59; ++round) {
    std::uint64_t hash = 14695981039346656037ull ^ round;
    for (unsigned char c : seed) hash = (hash ^ c) * 1099511628211ull;
    for (int i = 0; i < 12 && cid.size() < 59; ++i, hash >>= 5) cid += lower_base32[hash & 31];
  }
  return cid;
}

// Only the exact prefix "Bearer ", with that case and a single space, counts; anything else is
// treated as no token.
std::optional<std::string> bearer_token(const RecordedRequest& request) {
  auto header = request.header("Authorization");
  if (!header || !header->starts_with("Bearer ")) return std::nullopt;
  return header->substr(7);
}

}  // namespace

FakePds::FakePds(int port)
    : server_([this](const RecordedRequest& request) { return dispatch(request); }, port) {
  // The server already runs: dispatch reads the table under the lock.
  std::lock_guard lock(mutex_);
  // Each entry takes the FakePds as an argument, so set_method can swap one by NSID; an NSID with
  // no entry gets 501 in dispatch.
  methods_["com.atproto.server.createSession"] = [](FakePds& pds, const RecordedRequest& request) {
    return pds.create_session(request);
  };
  methods_["com.atproto.server.refreshSession"] = [](FakePds& pds, const RecordedRequest& request) {
    return pds.refresh_session(request);
  };
  methods_["com.atproto.repo.listRecords"] = [](FakePds& pds, const RecordedRequest& request) {
    return pds.list_records(request);
  };
  methods_["com.atproto.repo.createRecord"] = [](FakePds& pds, const RecordedRequest& request) {
    return pds.create_record(request);
  };
}

Answer FakePds::xrpc_error(int status, const std::string& error, const std::string& message) {
  return Answer::json(status, {{"error", error}, {"message", message}});
}

void FakePds::add_account(PdsAccount account) {
  std::lock_guard lock(mutex_);
  accounts_.push_back(std::move(account));
}

std::optional<PdsAccount> FakePds::find_account(const std::string& handle_or_did) const {
  std::lock_guard lock(mutex_);
  return find_account_locked(handle_or_did);
}

// The lower-cased identifier is compared with the stored handle as is, for example
// "Alice.pellarin.test" finds "alice.pellarin.test"; the first match in add order wins.
std::optional<PdsAccount> FakePds::find_account_locked(const std::string& handle_or_did) const {
  // Handles are case-insensitive; DIDs are not.
  for (const auto& account : accounts_) {
    if (account.did == handle_or_did || account.handle == lower_ascii(handle_or_did)) return account;
  }
  return std::nullopt;
}

// Throws std::invalid_argument for an unknown account. The counter is bumped under the lock, so
// each record gets a larger rkey. Mixing the counter into the CID seed keeps CIDs distinct even
// for equal values.
PdsRecord FakePds::add_record(const std::string& handle_or_did, const std::string& collection, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  auto account = find_account_locked(handle_or_did);
  if (!account) throw std::invalid_argument("fake PDS: no account " + handle_or_did);
  if (!value.contains("$type")) value["$type"] = collection;
  ++counter_;
  PdsRecord record{account->did, collection, tid(counter_), fake_cid(value.dump() + std::to_string(counter_)),
                   std::move(value)};
  records_.push_back(record);
  return record;
}

PdsRecord FakePds::add_key(const std::string& handle_or_did, const std::string& name, const std::string& key_string,
                           std::optional<std::vector<std::string>> tags, const std::string& created_at) {
  nlohmann::json value = {{"createdAt", created_at}, {"keyString", key_string}, {"name", name}};
  // Without tags, the property is left out rather than stored as an empty list.
  if (tags) value["tags"] = *tags;
  return add_record(handle_or_did, "vell.tarvo.sshKey", std::move(value));
}

// An unknown account gives an empty list rather than an error; records come back oldest first.
std::vector<PdsRecord> FakePds::records(const std::string& handle_or_did, const std::string& collection) const {
  std::lock_guard lock(mutex_);
  auto account = find_account_locked(handle_or_did);
  std::vector<PdsRecord> found;
  if (!account) return found;
  for (const auto& record : records_) {
    if (record.repo == account->did && record.collection == collection) found.push_back(record);
  }
  return found;
}

void FakePds::answer_next(const std::string& nsid, Answer answer) {
  std::lock_guard lock(mutex_);
  // Queued answers for one NSID are served first in, first out, one per request, ahead of its
  // method.
  scripted_[nsid].push_back(std::move(answer));
}

void FakePds::set_method(const std::string& nsid, Method method) {
  std::lock_guard lock(mutex_);
  methods_[nsid] = std::move(method);
}

void FakePds::set_access_verifier(AccessVerifier verifier) {
  std::lock_guard lock(mutex_);
  verifier_ = std::move(verifier);
}

std::expected<std::string, Answer> FakePds::verify_access(const RecordedRequest& request) {
  AccessVerifier verifier;
  {
    std::lock_guard lock(mutex_);
    verifier = verifier_;
  }
  // The verifier was copied under the lock and runs without it, so it may call members that take
  // mutex_. Without a verifier, only tokens issued by createSession or refreshSession pass.
  if (verifier) return verifier(*this, request);
  return verify_bearer_access(request);
}

std::expected<std::string, Answer> FakePds::verify_bearer_access(const RecordedRequest& request) {
  auto token = bearer_token(request);
  // No token gives 401 AuthenticationRequired and an unknown token 401 InvalidToken. An expired
  // token gives 400 ExpiredToken, and success yields the token's DID.
  if (!token) return std::unexpected(xrpc_error(401, "AuthenticationRequired", "Authentication Required"));
  std::lock_guard lock(mutex_);
  auto it = access_tokens_.find(*token);
  if (it == access_tokens_.end()) {
    return std::unexpected(xrpc_error(401, "InvalidToken", "Token could not be verified"));
  }
  if (it->second.expired) return std::unexpected(xrpc_error(400, "ExpiredToken", "Token has expired"));
  return it->second.did;
}

void FakePds::expire_access_tokens() {
  std::lock_guard lock(mutex_);
  // Only tokens issued so far are marked; later sessions start fresh and refresh tokens are left
  // usable.
  for (auto& [token, tokens] : access_tokens_) tokens.expired = true;
}

std::vector<RecordedRequest> FakePds::requests_of(const std::string& nsid) const {
  std::vector<RecordedRequest> found;
  // Filters the server's whole log by path, so it also counts requests that a gate or a scripted
  // answer handled.
  for (auto& request : server_.requests()) {
    if (request.path == "/xrpc/" + nsid) found.push_back(std::move(request));
  }
  return found;
}

void FakePds::set_gate(Gate gate) {
  std::lock_guard lock(mutex_);
  gate_ = std::move(gate);
}

// The order is gate, then the "/xrpc/" check, then scripted answer, then method, so a gate can
// answer even non-XRPC paths. Gate and method are copied under the lock and called outside it.
Answer FakePds::dispatch(const RecordedRequest& request) {
  Gate gate;
  {
    std::lock_guard lock(mutex_);
    gate = gate_;
  }
  if (gate) {
    if (auto answer = gate(*this, request)) return std::move(*answer);
  }
  if (!request.path.starts_with("/xrpc/")) return Answer::text(404, "Not Found");
  std::string nsid = request.path.substr(6);
  Method method;
  {
    std::lock_guard lock(mutex_);
    if (auto queued = scripted_.find(nsid); queued != scripted_.end() && !queued->second.empty()) {
      Answer answer = std::move(queued->second.front());
      queued->second.pop_front();
      return answer;
    }
    if (auto it = methods_.find(nsid); it != methods_.end()) method = it->second;
  }
  // An NSID with neither a queued answer nor a registered method gets 501.
  if (!method) return xrpc_error(501, "MethodNotImplemented", "Method Not Implemented");
  return method(*this, request);
}

// Callers must hold mutex_, since this writes the counter and both token maps. The pair shares one
// number; for example, with the counter at 3 it issues access-4 and refresh-4.
nlohmann::json FakePds::issue_session(const PdsAccount& account) {
  ++counter_;
  std::string access = "access-" + std::to_string(counter_);
  std::string refresh = "refresh-" + std::to_string(counter_);
  access_tokens_[access] = Tokens{account.did, false};
  refresh_tokens_[refresh] = account.did;
  return {{"accessJwt", access}, {"refreshJwt", refresh}, {"handle", account.handle},
          {"did", account.did},  {"active", true}};
}

Answer FakePds::create_session(const RecordedRequest& request) {
  if (request.method != "POST") return xrpc_error(400, "InvalidRequest", "Incorrect HTTP method");
  auto input = nlohmann::json::parse(request.body, nullptr, false);
  if (input.is_discarded() || !input.is_object()) {
    return xrpc_error(400, "InvalidRequest", "Request body must be a JSON object");
  }
  // Each property must be a string; the first one missing or of another type is named in the
  // error.
  for (const char* property : {"identifier", "password"}) {
    if (!input.contains(property) || !input[property].is_string()) {
      return xrpc_error(400, "InvalidRequest", std::string("Input must have the property \"") + property + "\"");
    }
  }
  std::lock_guard lock(mutex_);
  auto account = find_account_locked(input["identifier"].get<std::string>());
  // An unknown identifier and a wrong password get the same 401, so the answer does not tell which
  // one failed.
  if (!account || account->password != input["password"].get<std::string>()) {
    return xrpc_error(401, "AuthenticationRequired", "Invalid identifier or password");
  }
  return Answer::json(200, issue_session(*account));
}

Answer FakePds::refresh_session(const RecordedRequest& request) {
  if (request.method != "POST") return xrpc_error(400, "InvalidRequest", "Incorrect HTTP method");
  // Any body or any Content-Type header is refused, even when the body itself is empty.
  if (!request.body.empty() || request.header("Content-Type")) {
    return xrpc_error(400, "InvalidRequest", "A request body was provided when none was expected");
  }
  auto token = bearer_token(request);
  if (!token) return xrpc_error(401, "AuthenticationRequired", "Authentication Required");
  std::lock_guard lock(mutex_);
  auto it = refresh_tokens_.find(*token);
  if (it == refresh_tokens_.end()) return xrpc_error(400, "InvalidToken", "Token has been revoked");
  std::string did = it->second;
  // Each refresh token works once: erasing it first makes a reuse answer 400 InvalidToken. The old
  // access token stays valid.
  refresh_tokens_.erase(it);
  auto account = find_account_locked(did);
  if (!account) return xrpc_error(400, "AccountNotFound", "Account not found");
  return Answer::json(200, issue_session(*account));
}

Answer FakePds::list_records(const RecordedRequest& request) {
  if (request.method != "GET") return xrpc_error(400, "InvalidRequest", "Incorrect HTTP method");
  auto repo = request.param("repo");
  auto collection = request.param("collection");
  if (!repo) return xrpc_error(400, "InvalidRequest", "Error: Params must have the property \"repo\"");
  if (!collection) return xrpc_error(400, "InvalidRequest", "Error: Params must have the property \"collection\"");
  int limit = 50;
  if (auto text = request.param("limit")) {
    try {
      // stoi reads a leading number, so "20x" counts as 20; text with no leading number becomes 0
      // and fails the 1..100 check.
      limit = std::stoi(*text);
    } catch (const std::exception&) {
      limit = 0;
    }
    if (limit < 1 || limit > 100) return xrpc_error(400, "InvalidRequest", "Error: limit must be 1..100");
  }
  // An absent parameter compares unequal, so only the exact text "true" reverses the order.
  bool reverse = request.param("reverse") == "true";
  auto cursor = request.param("cursor");

  std::lock_guard lock(mutex_);
  auto account = find_account_locked(*repo);
  if (!account) return xrpc_error(400, "InvalidRequest", "Could not find repo: " + *repo);
  std::vector<const PdsRecord*> found;
  for (const auto& record : records_) {
    if (record.repo != account->did || record.collection != *collection) continue;
    // The cursor is exclusive: reverse pages keep rkeys above it, default pages keep rkeys below
    // it. With rkeys A<B<C<D and limit 2, the first page is D, C with cursor C, and the next page
    // is B, A.
    if (cursor && (reverse ? record.rkey <= *cursor : record.rkey >= *cursor)) continue;
    found.push_back(&record);
  }
  // Stored oldest first; the default order is newest first.
  if (!reverse) std::reverse(found.begin(), found.end());
  // The list is cut after ordering, so a page holds the records nearest the cursor in the
  // requested direction.
  if (found.size() > static_cast<std::size_t>(limit)) found.resize(static_cast<std::size_t>(limit));

  nlohmann::json records = nlohmann::json::array();
  for (const PdsRecord* record : found) {
    records.push_back({{"uri", "at://" + record->repo + "/" + record->collection + "/" + record->rkey},
                       {"cid", record->cid},
                       {"value", record->value}});
  }
  nlohmann::json output = {{"records", std::move(records)}};
  // The reference PDS gives a cursor with every page that has records, the
  // last page included.
  if (!found.empty()) output["cursor"] = found.back()->rkey;
  return Answer::json(200, output);
}

Answer FakePds::create_record(const RecordedRequest& request) {
  if (request.method != "POST") return xrpc_error(400, "InvalidRequest", "Incorrect HTTP method");
  // Authentication is checked before the body, so a bad token is reported even when the body is
  // malformed.
  auto caller = verify_access(request);
  if (!caller) return caller.error();
  const std::string content_type = request.header("Content-Type").value_or("");
  // starts_with also admits parameters such as "application/json; charset=utf-8".
  if (!content_type.starts_with("application/json")) {
    return xrpc_error(400, "InvalidRequest", "Wrong request encoding (Content-Type): " + content_type);
  }
  auto input = nlohmann::json::parse(request.body, nullptr, false);
  if (input.is_discarded() || !input.is_object()) {
    return xrpc_error(400, "InvalidRequest", "Request body must be a JSON object");
  }
  for (const char* property : {"repo", "collection", "record"}) {
    if (!input.contains(property)) {
      return xrpc_error(400, "InvalidRequest", std::string("Input must have the property \"") + property + "\"");
    }
  }
  if (!input["repo"].is_string() || !input["collection"].is_string() || !input["record"].is_object()) {
    return xrpc_error(400, "InvalidRequest", "Input has a property of the wrong type");
  }
  const std::string repo = input["repo"].get<std::string>();
  const std::string collection = input["collection"].get<std::string>();
  auto account = find_account(repo);
  if (!account) return xrpc_error(400, "InvalidRequest", "Could not find repo: " + repo);
  // The token's DID must own the repo, so writing to another account's repo gets 401.
  if (account->did != *caller) return xrpc_error(401, "AuthenticationRequired", "Authentication Required");
  const nlohmann::json& record = input["record"];
  // A record may leave out $type, which add_record then fills in, but it may not name another
  // collection.
  if (auto type = record.find("$type"); type != record.end() && *type != collection) {
    return xrpc_error(400, "InvalidRequest", "Invalid $type: expected " + collection + ", got " + type->dump());
  }

  // Called with no lock held, because add_record takes mutex_ itself.
  PdsRecord stored = add_record(account->did, collection, record);
  // The commit CID is derived from the record's CID, rev reuses the rkey, and validationStatus is
  // always "unknown".
  return Answer::json(200, {{"uri", "at://" + stored.repo + "/" + stored.collection + "/" + stored.rkey},
                            {"cid", stored.cid},
                            {"commit", {{"cid", fake_cid(stored.cid)}, {"rev", stored.rkey}}},
                            {"validationStatus", "unknown"}});
}

}  // namespace pellarin::fakes
