// atproto::HttpClient: the HTTP client every network step of the AT Protocol
// code uses. libcurl underneath, with fixed settings: TLS 1.2/1.3 against the
// system's root authorities, ALPN "h2" then "http/1.1", gzip response
// decoding, at most 10 redirects, no connect or request time-out, proxies
// from the environment. Transfers run on the runtime's blocking pool and are
// awaited. It knows nothing of XRPC or of identities.
//
// Servers are not trusted: an answer body larger than max_answer_body_size,
// on the wire or once decoded, ends its transfer as a failure, and a request
// with a body is sent once (a connection that dies before answering is a
// failure, never a silent resend).
//
// Redirects are followed by the client, not by libcurl, and only where they
// cannot hand a secret or an answer to someone else: no redirect is followed
// from https to http, and a request that carries a secret (a body, an
// Authorization or a DPoP header) follows one only to its own origin (scheme,
// host and port). A redirect that is not followed is the answer: its 3xx
// status, headers and body, which callers report as any status they did not
// expect. A 301, 302 or 303 drops the body of anything but GET and HEAD, and
// a POST goes on as a GET; 307 and 308 send the same request again. An 11th
// redirect fails as HttpError::Kind::Redirect.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/error.hpp"

namespace atproto {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name`, compared without regard to case.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

// Replaces the value of the first header named `name` (without regard to
// case), or adds the header at the end when there is none.
void set_header(HttpHeaders& headers, std::string name, std::string value);

// Whether an answer's status is in the 2xx class.
inline bool is_success_status(int status) { return status >= 200 && status <= 299; }

// The largest answer body the client accepts (a full page of key records is
// well under 1 MiB; identity documents are a few KiB).
inline constexpr std::size_t max_answer_body_size = std::size_t{8} << 20;

struct HttpRequest {
  // Not an aggregate on purpose: GCC 12 copies an aggregate temporary that is
  // passed by value to a coroutine inside a co_await expression bytewise,
  // which corrupts its strings. A constructor makes `send(HttpRequest{...})`
  // safe.
  HttpRequest() = default;
  HttpRequest(std::string method_, std::string url_, HttpHeaders headers_ = {}, std::string body_ = {})
      : method(std::move(method_)), url(std::move(url_)), headers(std::move(headers_)), body(std::move(body_)) {}

  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Followed: within the rules above. NotFollowed: not even within the
  // request's own origin, the redirect itself is the answer (the OAuth form
  // posts, whose code or refresh token goes to one address only).
  enum class Redirects { Followed, NotFollowed };
  Redirects redirects = Redirects::Followed;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final answer after redirects, names as sent
  std::string body;     // decoded (gzip undone)

  // The first header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A request that got no answer: the message names the request, the causes
// say why, outermost first.
struct HttpError {
  enum class Kind {
    InvalidUrl,  // nothing was sent
    Connect,     // name lookup, proxy, connection refused or reset
    Tls,         // handshake or certificate verification
    Redirect,    // more than 10 redirects
    Transfer,    // the exchange broke off, or anything else
  };
  Kind kind = Kind::Transfer;
  std::string message;  // "error sending request for url (URL)"
  std::vector<std::string> causes;
};

// The message with the causes below it.
rt::Error to_error(const HttpError& error);

using HttpResult = std::expected<HttpResponse, HttpError>;

// What sends HTTP requests, so that code above it can be tested without a
// network.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual asio::awaitable<HttpResult> send(HttpRequest request) = 0;
};

struct HttpClientOptions {
  // Test-only: a PEM file of one more root authority to trust besides the
  // system's. The program never sets it.
  std::optional<std::string> extra_ca_file;
  // Test-only: libcurl CONNECT_TO entries ("HOST:PORT:CONNECT-HOST:PORT")
  // that send requests for a name to a local server while TLS still checks
  // the name. The program never sets it.
  std::vector<std::string> connect_to;
};

class HttpClient final : public HttpTransport {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient() override;
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // One transfer at a time per client; connections are reused between them.
  // The client must outlive the awaited call (abandoning the call is fine:
  // the transfer finishes on the pool and its result is dropped).
  asio::awaitable<HttpResult> send(HttpRequest request) override;

  // The blocking transfer itself, for callers without a runtime.
  HttpResult send_blocking(const HttpRequest& request);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// "404 Not Found"; a code without a standard reason phrase gives
// "<unknown status code>" as the phrase.
std::string http_status_text(int status);

}  // namespace atproto
