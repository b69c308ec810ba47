/*
 * Builds the HTTP request of an XRPC call and reads answers that are not a success into error
 * values. build_xrpc_http_request checks every header value before anything is sent, and xrpc_url
 * forms the address from the base URL, the NSID and the parameters. xrpc_answer_error sorts a
 * failed answer by its status, reading the generic error object for a 401. Each error class is
 * filled by named constructors that set only the fields of their kind, and to_error turns either
 * error class into the rt::Error a caller reports.
 */
#include "atproto/xrpc.hpp"

#include "rt/text.hpp"
#include "rt/utf8.hpp"

namespace atproto {
namespace {

// The outer text is "HTTP " and the status text. The same text is repeated as the cause, followed
// by ":\n" and the body only when the body is valid UTF-8.
rt::Error http_status_error(int status, const std::string& body) {
  std::string status_text = "HTTP " + http_status_text(status);
  std::string cause = status_text;
  if (rt::is_valid_utf8(body)) cause += ":\n" + rt::shown_text(body);
  return rt::Error(std::move(cause)).context(std::move(status_text));
}

// What an HTTP header value may hold: TAB and the bytes from 0x20 up, except
// DEL. A token with a line break could otherwise add headers of its own.
bool is_header_value(std::string_view text) {
  // Bytes from 0x80 up pass, so UTF-8 text is allowed in a value.
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// The generic XRPC error object; the message, when present, must be a text.
std::expected<std::string, std::string> read_error_object(std::string_view body) {
  // Checks run in this order and the first failure is returned: JSON syntax, then a map, then an
  // "error" field, then "error" being a text, then "message" being absent, null or a text. The
  // message is checked but not returned.
  auto value = parse_data_value_json(body);
  if (!value) return std::unexpected(value.error().message());
  const DataMap* map = value->as_map();
  if (map == nullptr) return std::unexpected(std::string("invalid type: expected a struct XrpcErrorObject"));
  const DataValue* error = map->find("error");
  if (error == nullptr) return std::unexpected(std::string("missing field `error`"));
  if (error->as_text() == nullptr) return std::unexpected(std::string("invalid type for `error`: expected a string"));
  if (const DataValue* message = map->find("message");
      message != nullptr && !message->is_null() && message->as_text() == nullptr) {
    return std::unexpected(std::string("invalid type for `message`: expected a string"));
  }
  return *error->as_text();
}

}  // namespace

std::string AuthToken::header_value() const {
  // The token is appended as it is. build_xrpc_http_request later rejects the whole value if it
  // holds control bytes.
  return (scheme_ == Scheme::Bearer ? "Bearer " : "DPoP ") + token_;
}

// The parameters keep the order given, which becomes their order in the query string.
XrpcRequest XrpcRequest::query(Nsid nsid, Params params) {
  XrpcRequest request(Kind::Query, std::move(nsid));
  request.params_ = std::move(params);
  return request;
}

XrpcRequest XrpcRequest::procedure(Nsid nsid, std::string content_type, std::string body) {
  XrpcRequest request(Kind::Procedure, std::move(nsid));
  request.content_type_ = std::move(content_type);
  request.body_ = std::move(body);
  return request;
}

// content_type_ stays empty here, so build_xrpc_http_request sends an empty Content-Type and an
// empty body.
XrpcRequest XrpcRequest::procedure_without_body(Nsid nsid) { return XrpcRequest(Kind::Procedure, std::move(nsid)); }

std::string AuthFailure::text() const {
  switch (kind) {
    case Kind::TokenExpired: return "Access token expired";
    case Kind::InvalidToken: return "Invalid access token";
    case Kind::RefreshFailed: return "Token refresh failed";
    case Kind::NoAuthentication: return "No authentication provided, but endpoint requires auth";
    // The challenge is quoted first, and the quoted form then goes through rt::shown_text.
    case Kind::Challenge: return "Authentication error: " + rt::shown_text(quote_header_value(challenge));
  }
  return {};
}

std::string quote_header_value(std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : value) {
    // For example, the bytes a, a quote and 0x0A give "a\"\xa" inside the outer quotes. 0x0A loses
    // its leading zero, while 0xE9 becomes \xe9.
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\t' || (c >= 0x20 && c <= 0x7E)) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      if (c >= 0x10) out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  out += '"';
  return out;
}

XrpcCallError XrpcCallError::invalid_request(std::string detail) {
  XrpcCallError error(Kind::InvalidRequest);
  error.detail_ = std::move(detail);
  return error;
}

XrpcCallError XrpcCallError::transport(std::vector<std::string> causes) {
  XrpcCallError error(Kind::Transport);
  error.causes_ = std::move(causes);
  return error;
}

XrpcCallError XrpcCallError::transport(const HttpError& http_error) {
  // The HTTP error's own message comes first, then its causes, so the list stays outermost first.
  std::vector<std::string> causes{http_error.message};
  causes.insert(causes.end(), http_error.causes.begin(), http_error.causes.end());
  return transport(std::move(causes));
}

XrpcCallError XrpcCallError::authentication(AuthFailure failure, std::optional<std::string> method) {
  XrpcCallError error(Kind::Authentication);
  error.auth_ = std::move(failure);
  error.method_ = std::move(method);
  return error;
}

XrpcCallError XrpcCallError::http_status(int status, std::string body) {
  XrpcCallError error(Kind::HttpStatus);
  error.status_ = status;
  error.body_ = std::move(body);
  return error;
}

rt::Error to_error(const XrpcCallError& error) {
  using Kind = XrpcCallError::Kind;
  switch (error.kind()) {
    case Kind::InvalidRequest:
      return rt::Error("invalid request: " + error.detail());
    case Kind::Transport:
      return rt::Error::with_causes("transport error", error.causes());
    case Kind::Authentication:
      return rt::Error("auth error: " + error.auth().text());
    case Kind::HttpStatus:
      return http_status_error(error.status(), error.body());
  }
  return rt::Error("unknown call error");
}

XrpcAnswerError XrpcAnswerError::decode(std::string message) {
  XrpcAnswerError error(Kind::Decode);
  error.detail_ = std::move(message);
  return error;
}

XrpcAnswerError XrpcAnswerError::method_error(DataValue body) {
  XrpcAnswerError error(Kind::Method);
  error.method_body_ = std::move(body);
  return error;
}

XrpcAnswerError XrpcAnswerError::authentication(AuthFailure failure) {
  XrpcAnswerError error(Kind::Authentication);
  error.auth_ = std::move(failure);
  return error;
}

XrpcAnswerError XrpcAnswerError::http_status(int status, std::string body) {
  XrpcAnswerError error(Kind::HttpStatus);
  error.status_ = status;
  error.body_ = std::move(body);
  return error;
}

rt::Error to_error(const XrpcAnswerError& error) {
  using Kind = XrpcAnswerError::Kind;
  switch (error.kind()) {
    case Kind::Decode: {
      const std::string& message = error.decode_message();
      std::string deserialize = "Failed to deserialize JSON: " + message;
      // The message appears three times: as the innermost error, inside the "Failed to deserialize
      // JSON: " context, and again in the outermost context.
      return rt::Error(message).context(deserialize).context("Failed to decode response: " + deserialize);
    }
    case Kind::Method:
      return rt::Error("XRPC error: " + debug_string(error.method_body(), rt::max_shown_text));
    case Kind::Authentication: {
      const AuthFailure& auth = error.auth();
      // A challenge's text already begins with "Authentication error: ", so it gets "auth error: "
      // instead of doubling that prefix. Other failures have their text as the cause under an
      // "Authentication error: " context.
      if (auth.kind == AuthFailure::Kind::Challenge) return rt::Error("auth error: " + auth.text());
      return rt::Error(auth.text()).context("Authentication error: " + auth.text());
    }
    case Kind::HttpStatus:
      return http_status_error(error.status(), error.body());
  }
  return rt::Error("unknown answer error");
}

std::string xrpc_url(const Url& base, const Nsid& nsid, const XrpcRequest::Params& params) {
  // A parsed URL always has a path, at least "/", right after its authority.
  const std::string& text = base.str();
  std::size_t authority = text.find("://");
  authority = authority == std::string::npos ? 0 : authority + 3;
  std::size_t path_start = text.find('/', authority);
  if (path_start == std::string::npos) path_start = text.size();
  std::size_t path_end = text.find_first_of("?#", path_start);
  if (path_end == std::string::npos) path_end = text.size();
  while (path_end > path_start && text[path_end - 1] == '/') --path_end;

  std::string url = text.substr(0, path_end);
  url += "/xrpc/";
  url += nsid.str();
  // The first pair follows "?" and each later pair follows "&". With no parameters the URL has no
  // "?" at all.
  char separator = '?';
  for (const auto& [name, value] : params) {
    url += separator;
    url += form_encode(name);
    url += '=';
    url += form_encode(value);
    separator = '&';
  }
  return url;
}

std::expected<HttpRequest, XrpcCallError> build_xrpc_http_request(const Url& base, const XrpcRequest& request,
                                                                  const CallOptions& options) {
  HttpHeaders headers;
  // Authorization is checked and added before the options' own headers, so it comes first in the
  // header list.
  if (options.authorization) {
    std::string value = options.authorization->header_value();
    if (!is_header_value(value)) {
      return std::unexpected(
          XrpcCallError::invalid_request("Invalid authorization token: failed to parse header value"));
    }
    headers.emplace_back("Authorization", std::move(value));
  }
  // The first bad value ends the build, so no request is made with a partial header list.
  for (const auto& [name, value] : options.headers) {
    if (!is_header_value(value)) {
      return std::unexpected(XrpcCallError::invalid_request("Failed to build request: invalid header value"));
    }
    headers.emplace_back(name, value);
  }

  std::string url = xrpc_url(base, request.nsid(), request.params());
  // A query gets neither a body nor a Content-Type.
  if (request.kind() == XrpcRequest::Kind::Query) return HttpRequest("GET", std::move(url), std::move(headers));

  if (request.content_type()) {
    if (!is_header_value(*request.content_type())) {
      return std::unexpected(XrpcCallError::invalid_request("Failed to build request: invalid content type"));
    }
    headers.emplace_back("Content-Type", *request.content_type());
  } else {
    // An empty value makes the HTTP client send no Content-Type at all;
    // libcurl would otherwise give every POST a form content type, and a
    // method without input must get neither a body nor a type.
    headers.emplace_back("Content-Type", "");
  }
  // For procedure_without_body the body is empty.
  return HttpRequest("POST", std::move(url), std::move(headers), request.body());
}

std::optional<std::string> xrpc_error_name(std::string_view body) {
  // A body that fails any check of read_error_object gives nullopt, whatever the reason.
  auto name = read_error_object(body);
  if (!name) return std::nullopt;
  return std::move(*name);
}

XrpcAnswerError xrpc_answer_error(const HttpResponse& response) {
  // Any body that parses as a JSON data value becomes the method's error. Only a body that fails
  // to parse gives Decode.
  if (response.status == 400) {
    auto body = parse_data_value_json(response.body);
    if (!body) return XrpcAnswerError::decode(body.error().message());
    return XrpcAnswerError::method_error(std::move(*body));
  }
  if (response.status == 401) {
    // A WWW-Authenticate header takes precedence, and the body is then not read.
    if (auto challenge = response.header("WWW-Authenticate")) {
      return XrpcAnswerError::authentication(AuthFailure::challenge_of(std::string(*challenge)));
    }
    // Without a challenge, the body must be the generic error object. {"error":"ExpiredToken"}
    // gives TokenExpired, {"error":"Other"} gives NoAuthentication, and a body that is not such an
    // object gives Decode with the reader's message.
    auto name = read_error_object(response.body);
    if (!name) return XrpcAnswerError::decode(std::move(name.error()));
    if (*name == "ExpiredToken") return XrpcAnswerError::authentication(AuthFailure::of(AuthFailure::Kind::TokenExpired));
    if (*name == "InvalidToken") return XrpcAnswerError::authentication(AuthFailure::of(AuthFailure::Kind::InvalidToken));
    return XrpcAnswerError::authentication(AuthFailure::of(AuthFailure::Kind::NoAuthentication));
  }
  // Every other status keeps its raw body for to_error to show.
  return XrpcAnswerError::http_status(response.status, response.body);
}

}  // namespace atproto
