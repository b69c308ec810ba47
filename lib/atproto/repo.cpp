/*
 * Builds and reads the repository's two XRPC methods: the listing's query and the creation's JSON
 * procedure, plus the client error a failed creation turns into. The listing's answer goes through
 * the shared XRPC decoder with list_records.hpp's body parser. A creation's answer goes through
 * read_create_record_answer, which checks a 2xx body's shape here and maps every other status onto
 * ClientError. client_error_of_call covers calls that ended before any answer, and to_error
 * renders either kind as one message.
 */
#include "atproto/repo.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "atproto/json_answer.hpp"

namespace atproto {
namespace {

// Every status the creation does not map to its own kind becomes a Transport error whose detail
// carries the status text.
ClientError http_status_error(int status) { return ClientError::transport("HTTP error " + http_status_text(status)); }

// The method's output, read only to tell a created record from a body that
// is not one; nothing of it is kept.
bool is_create_record_output(std::string_view body) {
  // A body that is not JSON, or JSON that is not an object, is no output at all.
  auto parsed = parse_json_answer(body);
  if (!parsed || !parsed->is_object()) return false;
  const nlohmann::json& json = *parsed;
  const auto is_string_member = [](const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string();
  };
  if (!is_string_member(json, "uri") || !is_string_member(json, "cid")) return false;
  // "commit" may be absent or null; only a present, non-null value has to be an object with string
  // "cid" and "rev".
  if (auto commit = json.find("commit"); commit != json.end() && !commit->is_null()) {
    if (!commit->is_object() || !is_string_member(*commit, "cid") || !is_string_member(*commit, "rev")) return false;
  }
  if (auto status = json.find("validationStatus"); status != json.end() && !status->is_null()) {
    if (!status->is_string()) return false;
  }
  return true;
}

}  // namespace

// ---- com.atproto.repo.listRecords ----

Nsid list_records_nsid() {
  // Parsed once on first use; the literal is a valid NSID, so the dereference cannot hit an error.
  static const Nsid nsid = *Nsid::parse("com.atproto.repo.listRecords");
  return nsid;
}

XrpcRequest list_records_request(const ListRecordsParams& params) {
  // Pairs are appended in the method's alphabetical order (collection, cursor, limit, repo,
  // reverse), and the query keeps that order.
  XrpcRequest::Params pairs;
  pairs.emplace_back("collection", params.collection.str());
  if (params.cursor) pairs.emplace_back("cursor", *params.cursor);
  if (params.limit) pairs.emplace_back("limit", std::to_string(*params.limit));
  pairs.emplace_back("repo", params.repo.str());
  // A set flag is always sent, false included, as the text "true" or "false".
  if (params.reverse) pairs.emplace_back("reverse", *params.reverse ? "true" : "false");
  return XrpcRequest::query(list_records_nsid(), std::move(pairs));
}

std::expected<ListRecordsOutput, XrpcAnswerError> decode_list_records_response(const HttpResponse& response) {
  return decode_xrpc_response(response, [](std::string_view body) -> std::expected<ListRecordsOutput, std::string> {
    auto output = parse_list_records_output(body);
    if (!output) return std::unexpected(output.error().message());
    return std::move(*output);
  });
}

// ---- com.atproto.repo.createRecord ----

ClientError ClientError::transport(std::string detail, std::optional<std::string> address) {
  ClientError error(Kind::Transport);
  error.detail_ = std::move(detail);
  error.address_ = std::move(address);
  return error;
}

ClientError ClientError::no_session() { return ClientError(Kind::NoSession); }

ClientError ClientError::authentication(AuthFailure failure) {
  ClientError error(Kind::Authentication);
  error.auth_ = std::move(failure);
  return error;
}

ClientError ClientError::step(std::string step) {
  ClientError error(Kind::Step);
  error.step_ = std::move(step);
  return error;
}

ClientError ClientError::xrpc() { return ClientError(Kind::Xrpc); }

// The kind's text comes first, then ": detail" if the detail is non-empty, then " (url: address)"
// if set; for example a 503 gives "client error (see context for details): HTTP error " followed
// by the status text.
rt::Error to_error(const ClientError& error) {
  using Kind = ClientError::Kind;
  std::string text;
  switch (error.kind_) {
    case Kind::Transport: text = "client error (see context for details)"; break;
    case Kind::NoSession: text = "no session available"; break;
    case Kind::Authentication: text = "auth error: " + error.auth_.text(); break;
    case Kind::Step: text = "operation failed at step '" + error.step_ + "'"; break;
    case Kind::Xrpc: text = "xrpc error"; break;
  }
  if (!error.detail_.empty()) text += ": " + error.detail_;
  if (error.address_) text += " (url: " + *error.address_ + ")";
  return rt::Error(std::move(text));
}

// Only the Authentication case passes an address, the call's method, so the rendered text names
// the step that was refused.
ClientError client_error_of_call(const XrpcCallError& error) {
  using Kind = XrpcCallError::Kind;
  switch (error.kind()) {
    case Kind::InvalidRequest:
      return ClientError::transport("invalid request: " + error.detail());
    case Kind::Transport:
      return ClientError::transport("network/transport error during request");
    case Kind::Authentication:
      // The session's own step was refused, such as its token refresh; the
      // method names that step.
      return ClientError::transport("authentication error: " + error.auth().text(), error.method());
    case Kind::HttpStatus:
      return http_status_error(error.status());
  }
  // Reached only if the kind holds a value the switch does not name; it falls back to the plain
  // transport text.
  return ClientError::transport("network/transport error during request");
}

Nsid create_record_nsid() {
  static const Nsid nsid = *Nsid::parse("com.atproto.repo.createRecord");
  return nsid;
}

XrpcRequest create_record_request(const Did& repo, const Nsid& collection, const DataValue& record) {
  // The JSON is concatenated by hand so that the members keep this exact order and stay compact;
  // each value goes through write_json, so the texts are escaped.
  std::string body = R"({"collection":)";
  body += write_json(DataValue::text(collection.str()));
  body += R"(,"record":)";
  body += write_json(record);
  body += R"(,"repo":)";
  body += write_json(DataValue::text(repo.str()));
  body += '}';
  return XrpcRequest::procedure(create_record_nsid(), "application/json", std::move(body));
}

std::expected<void, ClientError> read_create_record_answer(const HttpResponse& answer) {
  if (is_success_status(answer.status)) {
    if (is_create_record_output(answer.body)) return {};
    return std::unexpected(ClientError::xrpc());
  }
  // Only non-2xx answers get here; the shared reader sorts them into decode, method,
  // authentication or status failures.
  const XrpcAnswerError error = xrpc_answer_error(answer);
  using Kind = XrpcAnswerError::Kind;
  switch (error.kind()) {
    case Kind::Decode:
      return std::unexpected(ClientError::xrpc());
    case Kind::Method:
      return std::unexpected(ClientError::step("create record"));
    case Kind::Authentication:
      // A challenge is met by the transport, before any error body is read.
      if (error.auth().kind == AuthFailure::Kind::Challenge) {
        return std::unexpected(ClientError::transport("authentication error: " + error.auth().text()));
      }
      return std::unexpected(ClientError::authentication(error.auth()));
    case Kind::HttpStatus:
      return std::unexpected(http_status_error(error.status()));
  }
  return std::unexpected(ClientError::xrpc());
}

}  // namespace atproto
