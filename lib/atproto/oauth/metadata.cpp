/*
 * Fetches and checks the two well-known OAuth documents a client reads before it sends anything.
 * Every address first passes secure_url, which accepts https, or http only when url_authority and
 * authority_host pick out a loopback host. fetch_document does a GET and fails on any non-success
 * status. The two parsers then read the body through parse_object and the text and flag helpers,
 * and each stops at the first bad member. The two fetch functions chain these steps and wrap every
 * failure under "resolver error", so a caller sees one kind of failure whatever step broke.
 */
#include "atproto/oauth/metadata.hpp"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "atproto/json_answer.hpp"
#include "rt/text.hpp"
#include "rt/try.hpp"

namespace atproto::oauth {
namespace {

using Json = nlohmann::json;

// The authority of a normalised URL: what lies between "://" and the path.
std::string_view url_authority(std::string_view url) {
  const auto start = url.find("://");
  if (start == std::string_view::npos) return {};
  url.remove_prefix(start + 3);
  return url.substr(0, url.find_first_of("/?#"));
}

// Drops the userinfo up to the last '@', so "a@b@host" gives "host". A bracketed IPv6 host keeps
// its brackets ("[::1]:80" gives "[::1]"), which is the form is_loopback_host compares against. An
// unclosed '[' makes find return npos, npos + 1 wraps to 0, and the host is empty. Otherwise the
// text is cut at the first ':', so "localhost:3000" gives "localhost".
std::string_view authority_host(std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

rt::Error resolver_error(rt::Error cause) { return std::move(cause).context("resolver error"); }

// The answer as a JSON object. The failure says "`what` is not a JSON
// object", with the bound the answer passed below it, if it passed one.
rt::Result<Json> parse_object(std::string_view body, std::string_view what) {
  const std::string failure = std::string(what) + " is not a JSON object";
  auto value = parse_json_answer(body);
  // The parser's message is kept as the cause only when the failure is not within bounds. A
  // failure within bounds, or a valid value that is not an object (an array, say), gives only the
  // bare failure text.
  if (!value && !value.error().within_bounds) return rt::fail(rt::Error(std::move(value.error().message)).context(failure));
  if (!value || !value->is_object()) return rt::fail(failure);
  return std::move(*value);
}

// A member that must be a text when present.
rt::Result<std::optional<std::string>> optional_text(const Json& object, const char* name) {
  auto it = object.find(name);
  // Only absence gives nothing. A JSON null counts as present and fails as "not a text".
  if (it == object.end()) return std::nullopt;
  if (!it->is_string()) return rt::fail(std::string("`") + name + "` is not a text");
  return it->get<std::string>();
}

rt::Result<std::string> required_text(const Json& object, const char* name) {
  auto value = optional_text(object, name);
  RT_TRY(value);
  // An absent member fails as "missing". A mistyped one has already failed through RT_TRY with
  // "not a text".
  if (!*value) return rt::fail(std::string("`") + name + "` is missing");
  return std::move(**value);
}

rt::Result<bool> optional_flag(const Json& object, const char* name) {
  auto it = object.find(name);
  // An absent flag reads as false, matching the defaults in AuthorizationServerMetadata.
  if (it == object.end()) return false;
  if (!it->is_boolean()) return rt::fail(std::string("`") + name + "` is not a boolean");
  return it->get<bool>();
}

// An endpoint text that is a secure URL; kept as written.
rt::Result<std::string> secure_endpoint(std::string text, const char* name) {
  // The parsed Url is used only as a check. The text returned is the one the server wrote, so the
  // stored endpoint is never normalised.
  if (auto url = secure_url(text); !url) return rt::fail(url.error().context(std::string("invalid `") + name + "`"));
  return text;
}

asio::awaitable<rt::Result<std::string>> fetch_document(std::shared_ptr<HttpTransport> http, std::string url) {
  HttpRequest request("GET", std::move(url), {{"Accept", "application/json"}});
  auto answer = co_await http->send(std::move(request));
  // A transport failure passes up as it is. A non-2xx answer fails as, for example, "HTTP 404
  // ...". The body of a successful answer is returned unparsed.
  RT_CO_TRY(answer);
  if (!is_success_status(answer->status)) {
    co_return rt::fail("HTTP " + http_status_text(answer->status));
  }
  co_return std::move(answer->body);
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  // Compared exactly, so "LOCALHOST" or "[0:0:0:0:0:0:0:1]" is not loopback here.
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  in_addr address{};
  return ::inet_pton(AF_INET, std::string(host).c_str(), &address) == 1;
}

rt::Result<Url> secure_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return rt::fail(to_error(url.error()).context("invalid URL: " + std::string(text)));
  if (url->scheme() == "https") return std::move(*url);
  // The host is taken from the parser's text of the URL, not from `text`. Any scheme other than
  // https or http falls through to "insecure URL".
  if (url->scheme() == "http" && is_loopback_host(authority_host(url_authority(url->str())))) {
    return std::move(*url);
  }
  return rt::fail("insecure URL: " + std::string(text));
}

std::string url_origin(const Url& url) {
  const std::string_view text = url.str();
  const auto start = text.find("://");
  const std::string_view authority = url_authority(text);
  return std::string(text.substr(0, start + 3)) + std::string(authority);
}

rt::Result<ProtectedResourceMetadata> parse_protected_resource_metadata(std::string_view body,
                                                                        std::string_view origin) {
  auto document = parse_object(body, "protected resource metadata");
  RT_TRY(document);
  auto resource = required_text(*document, "resource");
  RT_TRY(resource);
  auto resource_url = parse_url(*resource);
  if (!resource_url || url_origin(*resource_url) != origin) {
    return rt::fail("protected resource metadata names another resource: " + rt::shown_text(*resource));
  }
  auto servers = document->find("authorization_servers");
  if (servers == document->end() || !servers->is_array() || servers->empty()) {
    return rt::fail("protected resource metadata names no authorization server");
  }
  ProtectedResourceMetadata metadata{std::move(*resource), {}};
  for (const auto& server : *servers) {
    // One non-text entry fails the whole document. Entries are not checked as URLs here.
    if (!server.is_string()) return rt::fail("`authorization_servers` holds a value that is not a text");
    metadata.authorization_servers.push_back(server.get<std::string>());
  }
  return metadata;
}

rt::Result<AuthorizationServerMetadata> parse_authorization_server_metadata(std::string_view body,
                                                                            std::string_view issuer) {
  auto document = parse_object(body, "authorization server metadata");
  RT_TRY(document);
  AuthorizationServerMetadata metadata;

  auto stated_issuer = required_text(*document, "issuer");
  RT_TRY(stated_issuer);
  if (*stated_issuer != issuer) {
    return rt::fail("authorization server metadata names another issuer: " + rt::shown_text(*stated_issuer));
  }
  metadata.issuer = std::move(*stated_issuer);

  // Each pair holds a member name and a pointer to its field, so one body reads both required
  // endpoints. The first missing or insecure endpoint ends the parse.
  for (auto [name, slot] : {std::pair{"authorization_endpoint", &metadata.authorization_endpoint},
                            std::pair{"token_endpoint", &metadata.token_endpoint}}) {
    auto text = required_text(*document, name);
    RT_TRY(text);
    auto endpoint = secure_endpoint(std::move(*text), name);
    RT_TRY(endpoint);
    *slot = std::move(*endpoint);
  }
  for (auto [name, slot] :
       {std::pair{"pushed_authorization_request_endpoint", &metadata.pushed_authorization_request_endpoint},
        std::pair{"revocation_endpoint", &metadata.revocation_endpoint}}) {
    // Optional endpoints are skipped when absent, but one that is present must still be a secure
    // URL.
    auto text = optional_text(*document, name);
    RT_TRY(text);
    if (!*text) continue;
    auto endpoint = secure_endpoint(std::move(**text), name);
    RT_TRY(endpoint);
    *slot = std::move(*endpoint);
  }
  auto required_par = optional_flag(*document, "require_pushed_authorization_requests");
  RT_TRY(required_par);
  metadata.require_pushed_authorization_requests = *required_par;
  auto sends_iss = optional_flag(*document, "authorization_response_iss_parameter_supported");
  RT_TRY(sends_iss);
  metadata.authorization_response_iss_parameter_supported = *sends_iss;
  return metadata;
}

asio::awaitable<rt::Result<ProtectedResourceMetadata>> fetch_protected_resource_metadata(
    std::shared_ptr<HttpTransport> http, Url pds) {
  // The PDS address is checked before any request goes out. Its path is then dropped, so the
  // document comes from the same origin that the `resource` member is later compared against.
  auto secure = secure_url(pds.str());
  if (!secure) co_return rt::fail(resolver_error(secure.error()));
  const std::string origin = url_origin(pds);
  auto body = co_await fetch_document(std::move(http), origin + std::string(protected_resource_path));
  if (!body) co_return rt::fail(resolver_error(body.error()));
  auto metadata = parse_protected_resource_metadata(*body, origin);
  if (!metadata) co_return rt::fail(resolver_error(metadata.error()));
  co_return std::move(*metadata);
}

asio::awaitable<rt::Result<AuthorizationServerMetadata>> fetch_authorization_server_metadata(
    std::shared_ptr<HttpTransport> http, std::string issuer) {
  auto url = secure_url(issuer);
  if (!url) co_return rt::fail(resolver_error(url.error()));
  // An issuer is an origin: its document sits directly under it.
  if (url->str() != url_origin(*url) + "/") {
    co_return rt::fail(resolver_error(rt::Error("issuer is not an origin: " + issuer)));
  }
  auto body = co_await fetch_document(std::move(http), url_origin(*url) + std::string(authorization_server_path));
  if (!body) co_return rt::fail(resolver_error(body.error()));
  // Compared against `issuer` as the caller gave it, not against the parsed form used to build the
  // URL.
  auto metadata = parse_authorization_server_metadata(*body, issuer);
  if (!metadata) co_return rt::fail(resolver_error(metadata.error()));
  co_return std::move(*metadata);
}

}  // namespace atproto::oauth
