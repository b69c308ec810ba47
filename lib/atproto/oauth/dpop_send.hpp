// Sending a request with a DPoP proof (RFC 9449), and the server nonce that
// goes with it: a server may refuse a proof without its current nonce and
// name that nonce in a DPoP-Nonce header; the request then goes once more,
// with a proof carrying that nonce. The caller keeps the nonce the exchange
// ended with for its next request to the same server.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "atproto/http_client.hpp"
#include "atproto/oauth/dpop.hpp"
#include "rt/error.hpp"

namespace atproto::oauth {

// The two servers ask for a nonce in different ways.
enum class DpopServer {
  ResourceServer,       // the PDS: 401 with a DPoP challenge
  AuthorizationServer,  // 400 with the OAuth error "use_dpop_nonce"
};

// Whether a WWW-Authenticate value made of TAB or printable ASCII only, of
// at least `scheme_prefix`'s length and starting with it, holds the
// parameter error with the quoted value `error`.
bool is_dpop_error_challenge(std::string_view header_value, std::string_view scheme_prefix,
                             std::string_view error);

// Whether `answer` asks for a (new) DPoP nonce:
// - from the PDS: 401 whose WWW-Authenticate value starts with "DPoP" and
//   holds error="use_dpop_nonce";
// - from the authorization server: 400 with a JSON body whose `error` is
//   "use_dpop_nonce".
bool asks_for_dpop_nonce(DpopServer server, const HttpResponse& answer);

// Whether a PDS answer refuses its DPoP-bound access token: 401 whose
// WWW-Authenticate value starts with "DPoP " and holds error="invalid_token".
bool has_invalid_dpop_token_challenge(const HttpResponse& answer);

// Why a request got no answer: its proof could not be made, or the HTTP
// client failed to send it.
struct DpopSendError {
  std::variant<rt::Error, HttpError> cause;

  bool is_send_failure() const { return std::holds_alternative<HttpError>(cause); }
};

// "dpop error" with the reason as its cause.
rt::Error to_error(const DpopSendError& error);

struct DpopExchange {
  std::expected<HttpResponse, DpopSendError> answer;
  // The server's nonce after the exchange: the last DPoP-Nonce it sent, or
  // the one the exchange started with.
  std::optional<std::string> nonce;
};

// Sends `request` with a "DPoP" header: a proof for its method and URL made
// with `key`, carrying `nonce` when one is held and the hash of
// `access_token` when one goes with the request (the caller sets the
// Authorization header). When the answer asks for a nonce and carries one
// other than the nonce just used, the request goes once more with a new
// proof; that second answer is final.
asio::awaitable<DpopExchange> send_with_dpop(std::shared_ptr<HttpTransport> http, HttpRequest request,
                                             DpopKey key, DpopServer server,
                                             std::optional<std::string> nonce,
                                             std::optional<std::string> access_token);

}  // namespace atproto::oauth
