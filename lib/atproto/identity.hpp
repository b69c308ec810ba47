// atproto identity resolution: handle -> DID -> DID document -> PDS endpoint.
//
// The steps are pure functions over texts and answers (TXT records to DID,
// well-known body to DID, answer to DID document, document to endpoint), and
// an IdentityResolver that runs the published methods in order over injected
// transports (a TxtResolver and an HttpTransport). A resolver is meant to be
// made for one lookup: it caches nothing.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "atproto/dns.hpp"
#include "atproto/http_client.hpp"
#include "atproto/syntax.hpp"
#include "atproto/url.hpp"
#include "rt/error.hpp"

namespace atproto {

// A failure of identity resolution: a message and, for some, causes.
struct IdentityError {
  std::string message;
  std::vector<std::string> causes;

  friend bool operator==(const IdentityError&, const IdentityError&) = default;
};

// The message with the causes below it.
rt::Error to_error(const IdentityError& error);

template <class T>
using IdentityResult = std::expected<T, IdentityError>;

// The answer that carried a DID document: status and body as received.
struct DidDocumentResponse {
  int status = 0;
  std::string body;
};

struct DidService {
  std::string id;
  std::string type;
  // A URL text, or an object (whose "url" member names the URL).
  std::variant<std::string, nlohmann::json> service_endpoint;
};

// Of a DID document only what identity resolution reads.
struct DidDocument {
  std::string id;
  std::vector<std::string> also_known_as;
  std::vector<DidService> services;
};

inline constexpr std::string_view pds_service_type = "AtprotoPersonalDataServer";

// --- Pure steps -----------------------------------------------------------

// The first record, in order, reading "did=" followed by a valid DID.
std::optional<Did> did_from_txt_records(std::span<const std::string> records);

// The first non-empty line of a /.well-known/atproto-did body, without the
// white space around it, when it is a valid DID.
std::optional<Did> did_from_well_known_body(std::string_view body);

// The `did` of a com.atproto.identity.resolveHandle answer body.
std::optional<Did> did_from_resolve_handle_body(std::string_view body);

// Where a did:web DID's document lives: the host (a "%3A" stands for the
// port's ":"), then the path segments the DID names, else "/.well-known",
// then "/did.json". Fails with "URL parse error" when no HTTPS URL results.
IdentityResult<Url> did_web_document_url(const Did& did);

// The PLC directory's address (ending in "/") followed directly by the DID.
IdentityResult<Url> did_plc_document_url(std::string_view directory, const Did& did);

// A 2xx answer whose body is a DID document, or else the short identity
// record {did, handle, pds, signingKey} (read as a document with one PDS
// service).
IdentityResult<DidDocument> did_document_from_response(const DidDocumentResponse& response);

// The first service of type "AtprotoPersonalDataServer" whose endpoint (a
// text, or an object's `url`) parses as a URL; the URL in normalised form.
std::optional<Url> pds_url_of_did_document(const DidDocument& document);

// --- The resolver ---------------------------------------------------------

struct IdentityResolverOptions {
  std::string plc_directory;    // "https://plc.directory/"
  std::string handle_resolver;  // a service answering resolveHandle
};

class IdentityResolver {
 public:
  IdentityResolver(IdentityResolverOptions options, std::unique_ptr<TxtResolver> dns,
                   std::unique_ptr<HttpTransport> http);

  // DNS TXT "_atproto.<handle>", then HTTPS "/.well-known/atproto-did", then
  // resolveHandle at the handle resolver; any failure of one method gives way
  // to the next. None yielding a DID fails with
  // "invalid well-known atproto-did content".
  asio::awaitable<IdentityResult<Did>> did_for_handle(Handle handle);

  // did:web or did:plc; the first answer that arrives is the result whatever
  // its status. A method whose request gets no answer gives way; no method
  // answering fails with "unsupported DID method: <did>".
  asio::awaitable<IdentityResult<DidDocumentResponse>> did_document_for_did(Did did);

 private:
  IdentityResolverOptions options_;
  std::unique_ptr<TxtResolver> dns_;
  std::unique_ptr<HttpTransport> http_;
};

}  // namespace atproto
