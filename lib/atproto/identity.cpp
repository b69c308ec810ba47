/*
 * Resolves atproto identities in two layers. Pure functions turn TXT records, well-known bodies,
 * resolveHandle answers and DID-document answers into DIDs, documents and PDS URLs.
 * IdentityResolver coroutines fetch those inputs over the injected TxtResolver and HttpTransport.
 * did_for_handle tries DNS, then the handle's well-known file, then the configured resolver, and
 * stops at the first DID. did_document_for_did only fetches: the caller passes its answer to
 * did_document_from_response and the resulting document to pds_url_of_did_document.
 */
#include "atproto/identity.hpp"

#include <utility>

#include "atproto/json_answer.hpp"
#include "rt/try.hpp"

namespace atproto {
namespace {

using json = nlohmann::json;

constexpr std::string_view whitespace = " \t\r\n\f\v";

// Gives an empty view when the text is all white space; " did:x \n" becomes "did:x".
std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(whitespace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(whitespace);
  return text.substr(first, last - first + 1);
}

IdentityError url_parse_error(const UrlError& cause) { return IdentityError{"URL parse error", {cause.message}}; }

// A JSON answer, or why not. Only a passed bound is worth a cause: any other
// failure to read one is told by the step's own failure.
std::expected<json, std::vector<std::string>> parse_json(std::string_view body) {
  // A syntax error (within_bounds true) yields empty causes. Only a bound refusal's message is
  // carried up as a cause.
  auto value = parse_json_answer(body);
  if (value) return std::move(*value);
  if (value.error().within_bounds) return std::unexpected(std::vector<std::string>{});
  return std::unexpected(std::vector<std::string>{std::move(value.error().message)});
}

bool is_string_array(const json& value) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
  }
  return true;
}

// A member that may be absent but, when present, must have the right form.
bool optional_member_ok(const json& object, const char* name, bool (*ok)(const json&)) {
  auto it = object.find(name);
  return it == object.end() || ok(*it);
}

bool is_verification_method(const json& value) {
  return value.is_object() && value.contains("id") && value["id"].is_string() &&
         value.contains("type") && value["type"].is_string() && value.contains("controller") &&
         value["controller"].is_string();
}

std::optional<DidService> read_service(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  auto type = value.find("type");
  auto endpoint = value.find("serviceEndpoint");
  if (id == value.end() || !id->is_string() || type == value.end() || !type->is_string() ||
      endpoint == value.end()) {
    return std::nullopt;
  }
  // The endpoint starts as an empty text and is replaced by the string or object branch below; any
  // other form rejects the service.
  DidService service{id->get<std::string>(), type->get<std::string>(), std::string()};
  if (endpoint->is_string()) {
    service.service_endpoint = endpoint->get<std::string>();
  } else if (endpoint->is_object()) {
    service.service_endpoint = *endpoint;
  } else {
    return std::nullopt;
  }
  return service;
}

// One malformed service rejects the whole document rather than being skipped. verificationMethod
// is only checked for form, not stored.
std::optional<DidDocument> read_did_document(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  if (id == value.end() || !id->is_string()) return std::nullopt;
  if (!optional_member_ok(value, "alsoKnownAs", is_string_array)) return std::nullopt;
  if (!optional_member_ok(value, "verificationMethod", [](const json& methods) {
        if (!methods.is_array()) return false;
        for (const auto& method : methods) {
          if (!is_verification_method(method)) return false;
        }
        return true;
      })) {
    return std::nullopt;
  }
  DidDocument document;
  document.id = id->get<std::string>();
  // alsoKnownAs was already checked to be an array of strings, so this get cannot meet a wrong
  // type.
  if (auto aka = value.find("alsoKnownAs"); aka != value.end()) {
    document.also_known_as = aka->get<std::vector<std::string>>();
  }
  if (auto services = value.find("service"); services != value.end()) {
    if (!services->is_array()) return std::nullopt;
    for (const auto& item : *services) {
      auto service = read_service(item);
      if (!service) return std::nullopt;
      document.services.push_back(std::move(*service));
    }
  }
  return document;
}

// {did, handle, pds, signingKey}, all texts.
std::optional<DidDocument> read_identity_record(const json& value) {
  if (!value.is_object()) return std::nullopt;
  for (const char* field : {"did", "handle", "pds", "signingKey"}) {
    auto it = value.find(field);
    if (it == value.end() || !it->is_string()) return std::nullopt;
  }
  DidDocument document;
  document.id = value["did"].get<std::string>();
  document.also_known_as.push_back("at://" + value["handle"].get<std::string>());
  document.services.push_back(
      DidService{"#atproto_pds", std::string(pds_service_type), value["pds"].get<std::string>()});
  return document;
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

IdentityError no_did_for_handle(std::vector<std::string> causes) {
  return IdentityError{"invalid well-known atproto-did content", std::move(causes)};
}

// The DID of a resolveHandle answer; when there is none, the bound that the
// answer passed, if any.
std::expected<Did, std::vector<std::string>> did_of_resolve_handle_answer(std::string_view body) {
  auto value = parse_json(body);
  if (!value) return std::unexpected(std::move(value.error()));
  // A non-object answer, a missing or non-string did, or an invalid DID all give empty causes:
  // these are syntax failures, not bounds.
  if (!value->is_object()) return std::unexpected(std::vector<std::string>{});
  auto did = value->find("did");
  if (did == value->end() || !did->is_string()) return std::unexpected(std::vector<std::string>{});
  auto parsed = Did::parse(did->get<std::string>());
  if (!parsed) return std::unexpected(std::vector<std::string>{});
  return std::move(*parsed);
}

}  // namespace

rt::Error to_error(const IdentityError& error) { return rt::Error::with_causes(error.message, error.causes); }

std::optional<Did> did_from_txt_records(std::span<const std::string> records) {
  constexpr std::string_view prefix = "did=";
  for (const auto& record : records) {
    // A record without the prefix, or with an invalid DID after it, is passed over, and the next
    // record is tried.
    if (!record.starts_with(prefix)) continue;
    if (auto did = Did::parse(std::string_view(record).substr(prefix.size()))) return *did;
  }
  return std::nullopt;
}

std::optional<Did> did_from_well_known_body(std::string_view body) {
  // Only the first non-empty line decides. If it is not a DID, the result is empty without reading
  // further; "\n  did:plc:abc \nx" gives "did:plc:abc".
  while (!body.empty()) {
    auto end = body.find('\n');
    std::string_view line = trim(body.substr(0, end));
    if (!line.empty()) {
      auto did = Did::parse(line);
      if (!did) return std::nullopt;
      return *did;
    }
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<Did> did_from_resolve_handle_body(std::string_view body) {
  auto did = did_of_resolve_handle_answer(body);
  if (!did) return std::nullopt;
  return std::move(*did);
}

IdentityResult<Url> did_web_document_url(const Did& did) {
  constexpr std::string_view prefix = "did:web:";
  // Takes the text after "did:web:" as given; did_document_for_did calls this only when the method
  // is "web". For example, "did:web:example.com%3A8080:u:alice" becomes
  // "example.com:8080/u/alice".
  std::string_view id = std::string_view(did.str()).substr(prefix.size());
  // Path segments are separated by ":"; a port's ":" is written "%3A".
  std::string location;
  bool has_path = false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (id[i] == ':') {
      location += '/';
      has_path = true;
    } else if (id[i] == '%' && i + 2 < id.size() && id[i + 1] == '3' &&
               (id[i + 2] == 'A' || id[i + 2] == 'a')) {
      location += ':';
      i += 2;
    } else {
      location += id[i];
    }
  }
  std::string text = "https://" + location + (has_path ? "" : "/.well-known") + "/did.json";
  auto url = parse_url(text);
  if (!url) return std::unexpected(url_parse_error(url.error()));
  return *url;
}

IdentityResult<Url> did_plc_document_url(std::string_view directory, const Did& did) {
  // No slash is inserted, so the directory must end in "/" for the DID to form the path.
  auto url = parse_url(std::string(directory) + did.str());
  if (!url) return std::unexpected(url_parse_error(url.error()));
  return *url;
}

IdentityResult<DidDocument> did_document_from_response(const DidDocumentResponse& response) {
  // The status is checked before the body: a non-2xx answer fails with "HTTP <status text>" and no
  // causes.
  if (!is_success_status(response.status)) {
    return std::unexpected(IdentityError{"HTTP " + http_status_text(response.status), {}});
  }
  auto value = parse_json(response.body);
  // Unreadable JSON uses the same message as an unrecognised shape, with the passed bound as its
  // cause when there is one.
  if (!value) return std::unexpected(IdentityError{"missing PDS endpoint in DID document", std::move(value.error())});
  // The full DID document form is tried first; the short identity record is the fallback.
  if (auto document = read_did_document(*value)) return std::move(*document);
  if (auto document = read_identity_record(*value)) return std::move(*document);
  return std::unexpected(IdentityError{"missing PDS endpoint in DID document", {}});
}

std::optional<Url> pds_url_of_did_document(const DidDocument& document) {
  // A PDS-type service is skipped when its object endpoint has no string "url" or its text does
  // not parse. The next such service is tried.
  for (const auto& service : document.services) {
    if (service.type != pds_service_type) continue;
    std::optional<std::string> text;
    if (const auto* plain = std::get_if<std::string>(&service.service_endpoint)) {
      text = *plain;
    } else {
      const auto& object = std::get<json>(service.service_endpoint);
      auto url = object.find("url");
      if (url != object.end() && url->is_string()) text = url->get<std::string>();
    }
    if (!text) continue;
    if (auto url = parse_url(*text)) return *url;
  }
  return std::nullopt;
}

IdentityResolver::IdentityResolver(IdentityResolverOptions options, std::unique_ptr<TxtResolver> dns,
                                   std::unique_ptr<HttpTransport> http)
    : options_(std::move(options)), dns_(std::move(dns)), http_(std::move(http)) {}

asio::awaitable<IdentityResult<Did>> IdentityResolver::did_for_handle(Handle handle) {
  // The methods run one after another: a DNS hit makes no HTTPS request.
  auto records = co_await dns_->lookup_txt("_atproto." + handle.str());
  if (records) {
    if (auto did = did_from_txt_records(*records)) co_return std::move(*did);
  }

  HttpRequest well_known{"GET", "https://" + handle.str() + "/.well-known/atproto-did", {}, {}};
  auto answer = co_await http_->send(std::move(well_known));
  // A transport failure, a non-2xx status or an unusable body each fall through to resolveHandle.
  if (answer && is_success_status(answer->status)) {
    if (auto did = did_from_well_known_body(answer->body)) co_return std::move(*did);
  }

  HttpRequest query{"GET",
                    without_trailing_slashes(options_.handle_resolver) +
                        "/xrpc/com.atproto.identity.resolveHandle?handle=" + form_encode(handle.str()),
                    {{"Accept", "application/json"}},
                    {}};
  auto resolved = co_await http_->send(std::move(query));
  // Causes stay empty unless the resolver answered 2xx with a body that passed a parsing bound.
  std::vector<std::string> causes;
  if (resolved && is_success_status(resolved->status)) {
    auto did = did_of_resolve_handle_answer(resolved->body);
    if (did) co_return std::move(*did);
    causes = std::move(did.error());
  }
  co_return std::unexpected(no_did_for_handle(std::move(causes)));
}

asio::awaitable<IdentityResult<DidDocumentResponse>> IdentityResolver::did_document_for_did(Did did) {
  // A DID of any other method adds no location and reaches the "unsupported DID method" failure.
  std::vector<Url> locations;
  if (did.method() == "web") {
    auto url = did_web_document_url(did);
    RT_CO_TRY(url);
    locations.push_back(std::move(*url));
  }
  if (did.method() == "plc") {
    auto url = did_plc_document_url(options_.plc_directory, did);
    RT_CO_TRY(url);
    locations.push_back(std::move(*url));
  }
  for (auto& location : locations) {
    auto answer = co_await http_->send(HttpRequest{"GET", location.str(), {}, {}});
    // Any answer ends the search whatever its status; the status is judged later by
    // did_document_from_response. Only a transport failure moves on, and then ends in the
    // "unsupported" failure.
    if (answer) co_return DidDocumentResponse{answer->status, std::move(answer->body)};
  }
  co_return std::unexpected(IdentityError{"unsupported DID method: " + did.str(), {}});
}

}  // namespace atproto
