// A fake PDS: accounts with app passwords and repositories of records,
// answering XRPC methods as the reference PDS does:
//
//   com.atproto.server.createSession   {"identifier", "password"} -> tokens;
//       a wrong identifier or password gets 401 AuthenticationRequired
//       "Invalid identifier or password" without WWW-Authenticate
//   com.atproto.server.refreshSession  Bearer refresh token and no body ->
//       new tokens (the old refresh token is spent); any body gets 400
//       InvalidRequest "A request body was provided when none was expected"
//   com.atproto.repo.listRecords       no authorization needed; newest first
//       (oldest first with reverse=true), limit (default 50), a cursor with
//       every page that has records; every value carries "$type"; an unknown
//       repository gets 400 InvalidRequest "Could not find repo: <repo>"
//   com.atproto.repo.createRecord      authenticated; {"repo", "collection",
//       "record"} -> the record stored as the repository's newest (with
//       "$type" set to the collection), answered with uri, cid, commit and
//       validationStatus "unknown"; another account's repository gets 401
//       AuthenticationRequired
//
// Every request is recorded with its headers and body. Any method can be
// given a scripted answer for its next call(s), and methods can be added or
// replaced (set_method) by tests that need more, such as DPoP-bound tokens
// (set_access_verifier). A scripted Answer::hung_up() drops the connection.
#pragma once

#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http_fake.hpp"

namespace pellarin::fakes {

struct PdsAccount {
  std::string did;
  std::string handle;
  std::string password;
};

struct PdsRecord {
  std::string repo;  // the account's DID
  std::string collection;
  std::string rkey;  // increases with every record stored: newer records sort later
  std::string cid;
  nlohmann::json value;  // as listed: with "$type"
};

class FakePds {
 public:
  // Answers one XRPC call. Methods that authenticate call verify_access.
  using Method = std::function<Answer(FakePds& pds, const RecordedRequest& request)>;
  // Gives the DID whose access token the request carries, or the refusal.
  using AccessVerifier = std::function<std::expected<std::string, Answer>(FakePds& pds, const RecordedRequest&)>;

  explicit FakePds(int port = 0);

  // "http://127.0.0.1:<port>"
  std::string url() const { return server_.base_url(); }
  HttpFake& server() { return server_; }

  void add_account(PdsAccount account);
  std::optional<PdsAccount> find_account(const std::string& handle_or_did) const;

  // Stores a record in the repository of `handle_or_did` (which must exist)
  // as the newest one; gives it as listed. "$type" is set to the collection
  // when the value lacks it.
  PdsRecord add_record(const std::string& handle_or_did, const std::string& collection, nlohmann::json value);
  // A vell.tarvo.sshKey record with createdAt, keyString, name and, when
  // given, tags.
  PdsRecord add_key(const std::string& handle_or_did, const std::string& name, const std::string& key_string,
                    std::optional<std::vector<std::string>> tags = std::nullopt,
                    const std::string& created_at = "2024-05-01T12:00:00.000Z");
  // The repository's records of the collection, oldest first.
  std::vector<PdsRecord> records(const std::string& handle_or_did, const std::string& collection) const;

  // The next call of `nsid` gets `answer` instead of the method's own; queued
  // answers are used in order, once each.
  void answer_next(const std::string& nsid, Answer answer);
  // Adds or replaces a method.
  void set_method(const std::string& nsid, Method method);
  // Replaces the Bearer check of authenticated methods.
  void set_access_verifier(AccessVerifier verifier);
  // Runs first for every request, whatever its path; an answer it gives is
  // the request's answer (an OAuth document, a refused DPoP proof).
  using Gate = std::function<std::optional<Answer>(FakePds& pds, const RecordedRequest& request)>;
  void set_gate(Gate gate);

  // The default access check: "Authorization: Bearer <access token>" of a
  // session this PDS made. No header: 401 AuthenticationRequired; an unknown
  // token: 401 InvalidToken; an expired one: 400 ExpiredToken (as the
  // reference PDS answers).
  std::expected<std::string, Answer> verify_access(const RecordedRequest& request);
  // That default check itself, for verifiers that add another kind of token.
  std::expected<std::string, Answer> verify_bearer_access(const RecordedRequest& request);
  // Every access token given out so far counts as expired from now on.
  void expire_access_tokens();

  // Requests received, oldest first; those of one method.
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> requests_of(const std::string& nsid) const;
  void clear_requests() { server_.clear_requests(); }

  // {"error": error, "message": message} with the status.
  static Answer xrpc_error(int status, const std::string& error, const std::string& message);
  // The answer that makes an app-password session refresh its tokens.
  static Answer expired_token_answer() { return xrpc_error(401, "ExpiredToken", "Token has expired"); }

 private:
  struct Tokens {
    std::string did;
    bool expired = false;
  };

  Answer dispatch(const RecordedRequest& request);
  Answer create_session(const RecordedRequest& request);
  Answer refresh_session(const RecordedRequest& request);
  Answer list_records(const RecordedRequest& request);
  Answer create_record(const RecordedRequest& request);
  // New tokens for the account, as createSession and refreshSession give them.
  nlohmann::json issue_session(const PdsAccount& account);
  std::optional<PdsAccount> find_account_locked(const std::string& handle_or_did) const;

  mutable std::mutex mutex_;
  std::vector<PdsAccount> accounts_;
  std::vector<PdsRecord> records_;
  std::map<std::string, Tokens> access_tokens_;
  std::map<std::string, std::string> refresh_tokens_;  // token -> DID
  std::map<std::string, std::deque<Answer>> scripted_;
  std::map<std::string, Method> methods_;
  AccessVerifier verifier_;
  Gate gate_;
  long long counter_ = 0;
  HttpFake server_;  // last: stops before the state goes
};

}  // namespace pellarin::fakes
