// The repository's XRPC methods: com.atproto.repo.listRecords and
// com.atproto.repo.createRecord, each with its request and the reading of its
// answer, and the client error texts a failed creation is told in. The
// request form and the answer decoding they share are xrpc.hpp's; sending,
// with its authorization, is the session's (session.hpp); the listing's
// body is read by list_records.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "atproto/data_value.hpp"
#include "atproto/http_client.hpp"
#include "atproto/list_records.hpp"
#include "atproto/syntax.hpp"
#include "atproto/xrpc.hpp"
#include "rt/error.hpp"

namespace atproto {

// ---- com.atproto.repo.listRecords ----

// The parameters of a listing; `repo` and `collection` are required, the
// others stay unset unless given.
struct ListRecordsParams {
  ListRecordsParams(AtIdentifier repo_, Nsid collection_)
      : repo(std::move(repo_)), collection(std::move(collection_)) {}

  AtIdentifier repo;
  Nsid collection;
  std::optional<std::int64_t> limit;
  std::optional<std::string> cursor;
  std::optional<bool> reverse;
};

Nsid list_records_nsid();

// The query with the set parameters in the method's order: collection,
// cursor, limit, repo, reverse.
XrpcRequest list_records_request(const ListRecordsParams& params);

std::expected<ListRecordsOutput, XrpcAnswerError> decode_list_records_response(const HttpResponse& response);

// ---- com.atproto.repo.createRecord ----

// Why a record could not be created, in the client's words:
//   kind text [": " detail] [" (url: " address ")"]
class ClientError {
 public:
  enum class Kind {
    Transport,       // "client error (see context for details)"
    NoSession,       // "no session available"
    Authentication,  // "auth error: " and the failure's text
    Step,            // "operation failed at step '<step>'"
    Xrpc,            // "xrpc error"
  };

  static ClientError transport(std::string detail, std::optional<std::string> address = std::nullopt);
  static ClientError no_session();
  static ClientError authentication(AuthFailure failure);
  static ClientError step(std::string step);
  static ClientError xrpc();

  Kind kind() const { return kind_; }

  // One message, no causes: the text above.
  friend rt::Error to_error(const ClientError& error);
  friend bool operator==(const ClientError&, const ClientError&) = default;

 private:
  explicit ClientError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string detail_;
  std::optional<std::string> address_;
  AuthFailure auth_;
  std::string step_;
};

// A call that ended without an answer to read (not built, not sent, or the
// session's own refresh failed).
ClientError client_error_of_call(const XrpcCallError& error);

Nsid create_record_nsid();

// The procedure with the compact JSON body {"collection", "record", "repo"}
// in that order. No record key, swap commit or validate flag: the PDS picks
// the key and validates as it sees fit.
XrpcRequest create_record_request(const Did& repo, const Nsid& collection, const DataValue& record);

// The final answer of the call: a 2xx whose body is the method's output
// (strings "uri" and "cid"; "commit", when present, an object with the
// strings "cid" and "rev"; "validationStatus", when present, a string) means
// the record was created. Anything else is the client error:
//   2xx with another body, 400 without a JSON body, 401 without
//   WWW-Authenticate and without an error object      xrpc error
//   400 with a JSON body (whatever error it names)    step "create record"
//   401 with WWW-Authenticate                         transport, "authentication error: ..."
//   401 ExpiredToken / InvalidToken / another name    auth error
//   any other status                                  transport, "HTTP error <status>"
std::expected<void, ClientError> read_create_record_answer(const HttpResponse& answer);

}  // namespace atproto
