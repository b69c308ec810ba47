// The PDS lookup: handle text -> handle -> DID -> DID document -> endpoint.
// Each step runs only when the one before succeeded; the library's errors
// pass through unchanged, with their causes.
#include "pds_lookup.hpp"

#include <utility>

#include "atproto/identity.hpp"
#include "network_settings.hpp"
#include "rt/try.hpp"

namespace pellarin {

asio::awaitable<rt::Result<std::string>> resolve_pds_endpoint(std::string handle_text) {
  atproto::IdentityResolver resolver = new_identity_resolver();

  auto handle = atproto::handle_from_text(handle_text);
  RT_CO_TRY(handle);

  auto did = co_await resolver.did_for_handle(std::move(*handle));
  RT_CO_TRY(did);

  auto response = co_await resolver.did_document_for_did(std::move(*did));
  RT_CO_TRY(response);

  auto document = atproto::did_document_from_response(*response);
  RT_CO_TRY(document);

  auto endpoint = atproto::pds_url_of_did_document(*document);
  if (!endpoint) co_return rt::fail("no PDS endpoint in DID doc");
  co_return endpoint->str();
}

}  // namespace pellarin
