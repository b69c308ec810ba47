// The PDS lookup: handle text -> handle -> DID -> DID document -> endpoint.
// Each step runs only when the one before succeeded; the library's errors
// pass through unchanged, with their causes.
#include "pds_lookup.hpp"

#include <utility>

#include "atproto/identity.hpp"
#include "network_settings.hpp"

namespace pellarin {
namespace {

rt::Error error_value_from(const atproto::StringValidationError& error) { return error.to_error(); }
rt::Error error_value_from(const atproto::IdentityError& error) { return error.error(); }
rt::Error error_value_from_message(std::string message) { return rt::Error(std::move(message)); }

}  // namespace

asio::awaitable<rt::Result<std::string>> resolve_pds_endpoint(std::string handle_text) {
  atproto::IdentityResolver resolver = new_identity_resolver();

  auto handle = atproto::handle_from_text(handle_text);
  if (!handle) co_return std::unexpected(error_value_from(handle.error()));

  auto did = co_await resolver.did_for_handle(std::move(*handle));
  if (!did) co_return std::unexpected(error_value_from(did.error()));

  auto response = co_await resolver.did_document_for_did(std::move(*did));
  if (!response) co_return std::unexpected(error_value_from(response.error()));

  auto document = atproto::did_document_from_response(*response);
  if (!document) co_return std::unexpected(error_value_from(document.error()));

  auto endpoint = atproto::pds_url_of_did_document(*document);
  if (!endpoint) co_return std::unexpected(error_value_from_message("no PDS endpoint in DID doc"));
  co_return endpoint->str();
}

}  // namespace pellarin
