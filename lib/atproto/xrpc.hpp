// XRPC: the request form of AT Protocol calls and the reading of their
// answers. One request builder and one answer decoder serve every call; a
// call names its method by NSID, and the methods themselves live elsewhere
// (the repository's in repo.hpp). Which authorization a call carries, and when
// a refused token is renewed, is the session's business (session.hpp), not
// this file's; sending is the HTTP client's.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "atproto/data_value.hpp"
#include "atproto/http_client.hpp"
#include "atproto/syntax.hpp"
#include "atproto/url.hpp"
#include "rt/error.hpp"

namespace atproto {

// The authorization a session gives a call: "Bearer <token>" or
// "DPoP <token>" in the Authorization header.
class AuthToken {
 public:
  enum class Scheme { Bearer, DPoP };

  static AuthToken bearer(std::string token) { return AuthToken(Scheme::Bearer, std::move(token)); }
  static AuthToken dpop(std::string token) { return AuthToken(Scheme::DPoP, std::move(token)); }

  Scheme scheme() const { return scheme_; }
  const std::string& token() const { return token_; }
  std::string header_value() const;

  friend bool operator==(const AuthToken&, const AuthToken&) = default;

 private:
  AuthToken(Scheme scheme, std::string token) : scheme_(scheme), token_(std::move(token)) {}
  Scheme scheme_;
  std::string token_;
};

// The options of one call. A session keeps one set and every call works on a
// copy of it.
struct CallOptions {
  std::optional<AuthToken> authorization;
  HttpHeaders headers;  // sent with every call besides the XRPC ones; none by default
};

// One call: a query (GET, parameters in the query string) or a procedure
// (POST with an optional body).
class XrpcRequest {
 public:
  // Parameter name and value, in the order the method declares its
  // parameters; unset parameters are left out.
  using Params = std::vector<std::pair<std::string, std::string>>;

  enum class Kind { Query, Procedure };

  static XrpcRequest query(Nsid nsid, Params params);
  static XrpcRequest procedure(Nsid nsid, std::string content_type, std::string body);
  // A procedure that takes no input: no body and no Content-Type.
  static XrpcRequest procedure_without_body(Nsid nsid);

  Kind kind() const { return kind_; }
  const Nsid& nsid() const { return nsid_; }
  const Params& params() const { return params_; }
  const std::optional<std::string>& content_type() const { return content_type_; }
  const std::string& body() const { return body_; }

 private:
  XrpcRequest(Kind kind, Nsid nsid) : kind_(kind), nsid_(std::move(nsid)) {}
  Kind kind_;
  Nsid nsid_;
  Params params_;
  std::optional<std::string> content_type_;
  std::string body_;
};

// Why a call was refused for its authentication, in the client's words.
struct AuthFailure {
  enum class Kind {
    TokenExpired,      // "ExpiredToken"
    InvalidToken,      // "InvalidToken"
    RefreshFailed,     // the token refresh was refused
    NoAuthentication,  // any other refusal, or nothing to authenticate with
    Challenge,         // a 401 with a WWW-Authenticate value
  };
  Kind kind = Kind::NoAuthentication;
  std::string challenge;  // the WWW-Authenticate value, for Challenge

  static AuthFailure of(Kind kind) { return AuthFailure{kind, {}}; }
  static AuthFailure challenge_of(std::string value) { return AuthFailure{Kind::Challenge, std::move(value)}; }

  // "Access token expired", "Invalid access token", "Token refresh failed",
  // "No authentication provided, but endpoint requires auth", or
  // "Authentication error: " and the challenge in quoted form.
  std::string text() const;

  friend bool operator==(const AuthFailure&, const AuthFailure&) = default;
};

// A WWW-Authenticate value between double quotes for error texts: a quote
// becomes \" and every byte other than TAB and 0x20..0x7E becomes \x and its
// value in lower-case hexadecimal without leading zeros.
std::string quote_header_value(std::string_view value);

// A call that ended without an answer to read: the request could not be
// built, nothing came back, or a step of the session itself (a token
// refresh) failed.
class XrpcCallError {
 public:
  enum class Kind {
    InvalidRequest,  // nothing was sent; detail says why
    Transport,       // no answer; causes say why, outermost first
    Authentication,  // the session's own authentication failed
    HttpStatus,      // a session step was answered with a status no XRPC answer has
  };

  static XrpcCallError invalid_request(std::string detail);
  static XrpcCallError transport(std::vector<std::string> causes);
  static XrpcCallError transport(const HttpError& error);
  // `method`: the NSID of the session's own call that was refused, if any.
  static XrpcCallError authentication(AuthFailure failure, std::optional<std::string> method = {});
  static XrpcCallError http_status(int status, std::string body);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  const std::vector<std::string>& causes() const { return causes_; }
  const AuthFailure& auth() const { return auth_; }
  const std::optional<std::string>& method() const { return method_; }
  int status() const { return status_; }
  const std::string& body() const { return body_; }

  friend bool operator==(const XrpcCallError&, const XrpcCallError&) = default;

 private:
  explicit XrpcCallError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string detail_;
  std::vector<std::string> causes_;
  AuthFailure auth_;
  std::optional<std::string> method_;
  int status_ = 0;
  std::string body_;
};

// The error value a caller reports:
//   InvalidRequest  "invalid request: " + detail
//   Transport       "transport error", with the causes
//   Authentication  "auth error: " + the failure's text
//   HttpStatus      "HTTP 502 Bad Gateway", with the status again and,
//                   for a UTF-8 body, ":\n" and the body as its cause
rt::Error to_error(const XrpcCallError& error);

// What a call through a session ends with: the final HTTP answer, which the
// caller decodes as the method's answer, or the call's failure.
using XrpcOutcome = std::expected<HttpResponse, XrpcCallError>;

// An answer that does not give the method's output.
class XrpcAnswerError {
 public:
  enum class Kind {
    Decode,          // the body is not what the status promises
    Method,          // 400 with a JSON body: the method's own error
    Authentication,  // 401
    HttpStatus,      // any status but 2xx, 400 and 401
  };

  static XrpcAnswerError decode(std::string message);
  static XrpcAnswerError method_error(DataValue body);
  static XrpcAnswerError authentication(AuthFailure failure);
  static XrpcAnswerError http_status(int status, std::string body);

  Kind kind() const { return kind_; }
  const std::string& decode_message() const { return detail_; }
  const DataValue& method_body() const { return method_body_; }
  const AuthFailure& auth() const { return auth_; }
  int status() const { return status_; }
  const std::string& body() const { return body_; }

  friend bool operator==(const XrpcAnswerError&, const XrpcAnswerError&) = default;

 private:
  explicit XrpcAnswerError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string detail_;
  DataValue method_body_;
  AuthFailure auth_;
  int status_ = 0;
  std::string body_;
};

// The error value a caller reports:
//   Decode          "Failed to decode response: Failed to deserialize JSON: "
//                   + message; causes "Failed to deserialize JSON: " +
//                   message, then the message
//   Method          "XRPC error: " + the body's debug rendering
//   Authentication  for a challenge "auth error: " + the failure's text;
//                   otherwise "Authentication error: " + the failure's
//                   text, with that text as its cause
//   HttpStatus      as XrpcCallError's
rt::Error to_error(const XrpcAnswerError& error);

// The address of a call: the base URL's path without its trailing "/"
// characters, then "/xrpc/" and the NSID, then the parameters form-encoded
// ("=" within a pair, "&" between pairs) in the order given. A query or
// fragment of the base URL is not kept.
std::string xrpc_url(const Url& base, const Nsid& nsid, const XrpcRequest::Params& params);

// The HTTP request of a call: GET for a query, POST for a procedure (its body
// and Content-Type), the authorization of `options` as the Authorization
// header, then the options' other headers. An authorization that cannot be a
// header value fails as an invalid request.
std::expected<HttpRequest, XrpcCallError> build_xrpc_http_request(const Url& base, const XrpcRequest& request,
                                                                  const CallOptions& options);

// The generic XRPC error object of an answer body: {"error": name} with an
// optional text "message". Gives the name, or nothing when the body is no
// such object.
std::optional<std::string> xrpc_error_name(std::string_view body);

// How an answer whose status is not a success reads (see below).
// Precondition: the status is outside 200..299.
XrpcAnswerError xrpc_answer_error(const HttpResponse& response);

// Reads an answer as the method's answer:
//   2xx                    the body through read_output (a failure gives Decode)
//   400                    the body as one JSON data value: Method; else Decode
//   401 + WWW-Authenticate Authentication (Challenge)
//   401 otherwise          the generic error object: "ExpiredToken" gives
//                          TokenExpired, "InvalidToken" InvalidToken, any other
//                          name NoAuthentication; no such object gives Decode
//   any other status       HttpStatus
// read_output: std::string_view body -> std::expected<Output, std::string message>.
template <class ReadOutput>
auto decode_xrpc_response(const HttpResponse& response, ReadOutput read_output)
    -> std::expected<typename std::invoke_result_t<ReadOutput&, std::string_view>::value_type, XrpcAnswerError> {
  if (response.status < 200 || response.status > 299) return std::unexpected(xrpc_answer_error(response));
  auto output = read_output(std::string_view(response.body));
  if (!output) return std::unexpected(XrpcAnswerError::decode(std::move(output.error())));
  return std::move(*output);
}

}  // namespace atproto
