// The identity answers on any body: the DID document (or the short identity
// record) and the PDS endpoint picked from it, and, fed the same bytes, the
// readers of the other answers that name a DID (well-known body,
// resolveHandle body, TXT records). What they give must be well-formed: a
// DID that parses again, an endpoint URL already in its normalised form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atproto/identity.hpp"
#include "atproto/syntax.hpp"
#include "atproto/url.hpp"
#include "check.hpp"

namespace {

void check_did(const std::optional<atproto::Did>& did) {
  if (!did) return;
  auto again = atproto::Did::parse(did->str());
  fuzz::check(again.has_value() && *again == *did, "a DID read from an answer parses as itself");
  // Where its document would be fetched from (a URL, or a refusal).
  if (did->method() == "web") (void)atproto::did_web_document_url(*did);
  if (did->method() == "plc") (void)atproto::did_plc_document_url("https://plc.example.com/", *did);
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  auto document = atproto::did_document_from_response({200, std::string(body)});
  if (document) {
    if (auto pds = atproto::pds_url_of_did_document(*document)) {
      auto again = atproto::parse_url(pds->str());
      fuzz::check(again.has_value() && *again == *pds, "the PDS endpoint is a URL in normalised form");
    }
  } else {
    fuzz::check(!document.error().message.empty(), "a refused document says why");
  }

  check_did(atproto::did_from_well_known_body(body));
  check_did(atproto::did_from_resolve_handle_body(body));
  check_did(atproto::did_from_txt_records(lines_of(body)));
  return 0;
}
