/*
 * Sends requests with a DPoP proof and reads what the servers answer about it. send_with_dpop
 * makes a proof for each attempt, sends a copy of the request, takes up any DPoP-Nonce header and
 * retries once when the server asks for a nonce it just offered; the nonce it ends with is handed
 * back so the caller can use it next time. The two servers ask differently: the authorization
 * server with a 400 and an OAuth "use_dpop_nonce" error body, a resource server with a 401 and a
 * WWW-Authenticate challenge, which has_quoted_param reads parameter by parameter.
 */
#include "atproto/oauth/dpop_send.hpp"

#include "atproto/json_answer.hpp"
#include "rt/text.hpp"

namespace atproto::oauth {
namespace {

// A header value with control or non-ASCII bytes is refused before it is parsed.
bool is_tab_or_printable(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Walks the auth-params of a challenge (name=token or name="quoted string",
// separated by commas) and tells whether one is `name` with the quoted value
// `value`. Stops at the first thing that is no parameter.
bool has_quoted_param(std::string_view params, std::string_view name, std::string_view value) {
  // For ` error="use_dpop_nonce", error_description="x"` the first parameter already matches and
  // the walk stops with true.
  std::size_t i = 0;
  const std::size_t n = params.size();
  while (i < n) {
    while (i < n && (is_blank(params[i]) || params[i] == ',')) ++i;
    const std::size_t name_start = i;
    while (i < n && !is_blank(params[i]) && params[i] != '=' && params[i] != ',') ++i;
    const std::string_view param_name = params.substr(name_start, i - name_start);
    while (i < n && is_blank(params[i])) ++i;
    // A name without '=' after it, such as a token68 or the next challenge's scheme, ends the walk
    // with false.
    if (i >= n || params[i] != '=' || param_name.empty()) return false;
    ++i;
    while (i < n && is_blank(params[i])) ++i;
    std::string param_value;
    bool quoted = false;
    if (i < n && params[i] == '"') {
      quoted = true;
      ++i;
      bool closed = false;
      while (i < n) {
        // A backslash takes the next character literally, so \" adds a quote; a backslash as the
        // last character is kept as is.
        if (params[i] == '\\' && i + 1 < n) {
          param_value += params[i + 1];
          i += 2;
        } else if (params[i] == '"') {
          ++i;
          closed = true;
          break;
        } else {
          param_value += params[i++];
        }
      }
      // An unterminated quoted string ends the walk with false.
      if (!closed) return false;
    } else {
      while (i < n && !is_blank(params[i]) && params[i] != ',') param_value += params[i++];
    }
    // Only a quoted value can match, so error=use_dpop_nonce without quotes is passed over; the
    // name is compared ignoring case, the value exactly.
    if (quoted && rt::equal_ignoring_case(param_name, name) && param_value == value) return true;
  }
  return false;
}

bool has_oauth_error(const HttpResponse& answer, std::string_view error) {
  const auto body = parse_json_answer(answer.body);
  // A body that is not JSON, or not an object, never counts as the error.
  if (!body || !body->is_object()) return false;
  const auto it = body->find("error");
  return it != body->end() && it->is_string() && it->get<std::string>() == error;
}

rt::Result<std::string> proof_for(const DpopKey& key, const HttpRequest& request,
                                  const std::optional<std::string>& nonce,
                                  const std::optional<std::string>& access_token) {
  DpopProofRequest about{request.method, request.url, nonce, access_token};
  return make_dpop_proof(key, about);
}

}  // namespace

bool is_dpop_error_challenge(std::string_view header_value, std::string_view scheme_prefix,
                             std::string_view error) {
  if (!is_tab_or_printable(header_value)) return false;
  // The prefix is matched exactly; what follows it is walked as parameters.
  if (header_value.size() < scheme_prefix.size() || !header_value.starts_with(scheme_prefix)) return false;
  return has_quoted_param(header_value.substr(scheme_prefix.size()), "error", error);
}

bool asks_for_dpop_nonce(DpopServer server, const HttpResponse& answer) {
  if (server == DpopServer::AuthorizationServer) {
    // An authorization server's nonce request is a 400 whose JSON body's "error" is
    // "use_dpop_nonce"; headers are not read.
    return answer.status == 400 && has_oauth_error(answer, "use_dpop_nonce");
  }
  if (answer.status != 401) return false;
  const auto challenge = answer.header("WWW-Authenticate");
  // With the "DPoP" prefix the blank after the scheme is skipped by has_quoted_param, so `DPoP
  // error="use_dpop_nonce"` matches.
  return challenge && is_dpop_error_challenge(*challenge, "DPoP", "use_dpop_nonce");
}

bool has_invalid_dpop_token_challenge(const HttpResponse& answer) {
  if (answer.status != 401) return false;
  const auto challenge = answer.header("WWW-Authenticate");
  // This prefix includes the blank, so the scheme must be followed by one.
  return challenge && is_dpop_error_challenge(*challenge, "DPoP ", "invalid_token");
}

rt::Error to_error(const DpopSendError& error) {
  // A transport failure and a proof failure both get the context "dpop error".
  if (const auto* http = std::get_if<HttpError>(&error.cause)) return to_error(*http).context("dpop error");
  return std::get<rt::Error>(error.cause).context("dpop error");
}

asio::awaitable<DpopExchange> send_with_dpop(std::shared_ptr<HttpTransport> http, HttpRequest request,
                                             DpopKey key, DpopServer server,
                                             std::optional<std::string> nonce,
                                             std::optional<std::string> access_token) {
  for (int attempt = 0;; ++attempt) {
    // A new proof each attempt, so a retry carries a fresh "jti" and the nonce just received.
    auto proof = proof_for(key, request, nonce, access_token);
    if (!proof) co_return DpopExchange{std::unexpected(DpopSendError{std::move(proof.error())}), nonce};
    set_header(request.headers, "DPoP", std::move(*proof));

    // A copy is sent because send consumes its request and a retry needs the request with its
    // headers again.
    HttpRequest sending = request;
    auto answer = co_await http->send(std::move(sending));
    if (!answer) co_return DpopExchange{std::unexpected(DpopSendError{std::move(answer.error())}), nonce};

    // For example: a first answer of 400 "use_dpop_nonce" with DPoP-Nonce "n1", sent with no
    // nonce, sets nonce to "n1" and differs from `used`, so the loop sends once more with "n1".
    const std::optional<std::string> used = nonce;
    // Any answer's nonce is kept, success or not, so the returned nonce is the newest seen.
    if (auto offered = answer->header("DPoP-Nonce")) nonce = std::string(*offered);
    // One more try, and only when the server gave a nonce we did not use.
    if (attempt == 0 && asks_for_dpop_nonce(server, *answer) && nonce != used) continue;
    // A second request for a nonce is returned as it is, not retried again.
    co_return DpopExchange{std::move(*answer), nonce};
  }
}

}  // namespace atproto::oauth
