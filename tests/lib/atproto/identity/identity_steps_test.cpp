// The pure steps of identity resolution, table by table.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "atproto/decode_budget.hpp"
#include "atproto/identity.hpp"
#include "support/tiny_values.hpp"

namespace atproto {
namespace {

// Turns a parsed DID back into its text so rows can compare with plain strings; a failed parse
// stays nullopt and so matches the rows that expect nothing.
std::optional<std::string> did_text(const std::optional<Did>& did) {
  if (!did) return std::nullopt;
  return did->str();
}

// Each row gives TXT strings in answer order and the DID expected. A record counts only with the
// exact lower-case "did=" prefix and a value that parses whole, with no blank before or after it.
// An invalid record is passed over in favour of a later valid one rather than ending the search.
TEST(DidFromTxtRecords, TakesTheFirstRecordHoldingAValidDid) {
  struct Row {
    std::vector<std::string> records;
    std::optional<std::string> did;
  };
  const Row rows[] = {
      {{}, std::nullopt},
      {{"did=did:plc:abc123"}, "did:plc:abc123"},
      {{"v=spf1 -all", "did=did:plc:abc123"}, "did:plc:abc123"},
      {{"did=did:plc:first", "did=did:plc:second"}, "did:plc:first"},
      {{"did=not-a-did", "did=did:web:example.com"}, "did:web:example.com"},
      {{"DID=did:plc:abc123"}, std::nullopt},
      {{"did= did:plc:abc123"}, std::nullopt},
      {{"did=did:plc:abc123 "}, std::nullopt},
      {{"did="}, std::nullopt},
  };
  for (const auto& row : rows) {
    // Prints the row's records so that a failure names the row it came from.
    SCOPED_TRACE(testing::PrintToString(row.records));
    EXPECT_EQ(did_text(did_from_txt_records(row.records)), row.did);
  }
}

// Leading blank lines and the spaces, tabs and CRs around the first non-empty line are dropped,
// and later lines are ignored. That line must be a DID alone: a first line that is not a DID gives
// nothing even when a DID follows, and words after the DID spoil it.
TEST(DidFromWellKnownBody, TakesTheFirstNonEmptyLineTrimmed) {
  struct Row {
    std::string body;
    std::optional<std::string> did;
  };
  const Row rows[] = {
      {"did:plc:abc123", "did:plc:abc123"},
      {"did:plc:abc123\n", "did:plc:abc123"},
      {"\n\n  did:plc:abc123 \r\n", "did:plc:abc123"},
      {"\t\n did:web:example.com\t\nignored", "did:web:example.com"},
      {"did:plc:abc123\ndid:plc:other", "did:plc:abc123"},
      {"<html>\ndid:plc:abc123", std::nullopt},  // only the first line counts
      {"", std::nullopt},
      {" \n \r\n", std::nullopt},
      {"did:plc:abc123 trailing words", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.body));
    EXPECT_EQ(did_text(did_from_well_known_body(row.body)), row.did);
  }
}

// The body must be a JSON object whose "did" member is a string that parses as a DID. A non-DID
// string, a number, an array holding a DID and bare DID text each give nothing.
TEST(DidFromResolveHandleBody, ReadsTheDidMember) {
  EXPECT_EQ(did_text(did_from_resolve_handle_body(R"({"did":"did:plc:abc123"})")), "did:plc:abc123");
  EXPECT_EQ(did_text(did_from_resolve_handle_body(R"({"did":"nope"})")), std::nullopt);
  EXPECT_EQ(did_text(did_from_resolve_handle_body(R"({"did":5})")), std::nullopt);
  EXPECT_EQ(did_text(did_from_resolve_handle_body(R"(["did:plc:abc123"])")), std::nullopt);
  EXPECT_EQ(did_text(did_from_resolve_handle_body("did:plc:abc123")), std::nullopt);
}

// One column holds either the expected URL or the expected error text. The host is lower-cased,
// %3A in either case becomes the port colon, and further colon-separated parts become path
// segments ending in did.json instead of .well-known/did.json.
TEST(DidWebDocumentUrl, FollowsTheDidWebLocationRules) {
  struct Row {
    std::string did;
    std::string url_or_error;
  };
  const Row rows[] = {
      {"did:web:example.com", "https://example.com/.well-known/did.json"},
      {"did:web:Example.COM", "https://example.com/.well-known/did.json"},
      {"did:web:localhost%3A8443", "https://localhost:8443/.well-known/did.json"},
      {"did:web:localhost%3a8443", "https://localhost:8443/.well-known/did.json"},
      {"did:web:example.com:user:alice", "https://example.com/user/alice/did.json"},
      {"did:web:%3A8080", "URL parse error: empty host"},
      {"did:web:example.com%3A99999", "URL parse error: invalid port number"},
      {"did:web:exa%2Fmple.com", "URL parse error: invalid domain character"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.did);
    // Every DID in the table parses, so each failure row fails while the URL is built; an ASSERT
    // failure here would end the whole test, not just the row.
    auto did = Did::parse(row.did);
    ASSERT_TRUE(did.has_value());
    auto url = did_web_document_url(*did);
    // On success the URL's text is compared; otherwise the error, turned into an error value by
    // to_error, is compared by its message.
    EXPECT_EQ(url ? url->str() : to_error(url.error()).text(), row.url_or_error);
  }
}

// The DID text is appended to the base as given: a base ending in "/" gives one slash before the
// DID, with none added or removed.
TEST(DidPlcDocumentUrl, AppendsTheDidToTheDirectory) {
  auto did = Did::parse("did:plc:ewvi7nxzyoun6zhxrhs64oiz");
  ASSERT_TRUE(did.has_value());
  auto url = did_plc_document_url("https://plc.directory/", *did);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->str(), "https://plc.directory/did:plc:ewvi7nxzyoun6zhxrhs64oiz");
  // A base with a port but no host fails at URL parsing, and that parse error is returned in place
  // of a URL.
  auto broken = did_plc_document_url("https://:1/", *did);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(to_error(broken.error()).text(), "URL parse error: empty host");
}

// The status decides first: 200 and 203 are read, and any other status becomes "HTTP <code>
// <reason>" whatever the body, with 599 named "<unknown status code>". A 200 body that is not
// JSON, has no string id, has an object as service, has a non-string endpoint, or is a short
// record without signingKey fails with the same missing-PDS text.
TEST(DidDocumentFromResponse, StatusAndBodyDecideTheOutcome) {
  const std::string document = R"({
    "@context": ["https://www.w3.org/ns/did/v1"],
    "id": "did:plc:abc123",
    "alsoKnownAs": ["at://alice.example.com"],
    "verificationMethod": [{"id": "did:plc:abc123#atproto", "type": "Multikey",
                            "controller": "did:plc:abc123", "publicKeyMultibase": "zQ3s"}],
    "service": [{"id": "#atproto_pds", "type": "AtprotoPersonalDataServer",
                 "serviceEndpoint": "https://pds.example.com"}]})";
  // The short answer form: flat did, handle, pds and signingKey members instead of a full
  // document; the rows show it yields the same PDS as the document.
  const std::string record =
      R"({"did":"did:plc:abc123","handle":"alice.example.com","pds":"https://pds.example.com","signingKey":"zQ3s"})";
  struct Row {
    int status;
    std::string body;
    std::string pds_or_error;
  };
  const Row rows[] = {
      {200, document, "https://pds.example.com/"},
      {203, document, "https://pds.example.com/"},
      {200, record, "https://pds.example.com/"},
      {404, document, "HTTP 404 Not Found"},
      {304, "", "HTTP 304 Not Modified"},
      {500, "oops", "HTTP 500 Internal Server Error"},
      {599, "", "HTTP 599 <unknown status code>"},
      {200, "not json", "missing PDS endpoint in DID document"},
      {200, "{}", "missing PDS endpoint in DID document"},
      {200, R"({"id": 5})", "missing PDS endpoint in DID document"},
      {200, R"({"id": "did:plc:abc123", "service": {"id": "#x"}})", "missing PDS endpoint in DID document"},
      {200, R"({"id": "did:plc:abc123", "service": [{"id": "#x", "type": "T", "serviceEndpoint": 5}]})",
       "missing PDS endpoint in DID document"},
      {200, R"({"did":"did:plc:abc123","handle":"a.example.com","pds":"https://p.example.com"})",
       "missing PDS endpoint in DID document"},
      // A document without services reads, and then names no PDS.
      {200, R"({"id": "did:plc:abc123"})", "(no PDS)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
    auto read = did_document_from_response(DidDocumentResponse{row.status, row.body});
    // A failed read is checked by its error text. A successful read goes on to PDS selection, with
    // "(no PDS)" standing for none, so both stages share the one expected column.
    if (!read) {
      EXPECT_EQ(to_error(read.error()).text(), row.pds_or_error);
      continue;
    }
    auto url = pds_url_of_did_document(*read);
    EXPECT_EQ(url ? url->str() : "(no PDS)", row.pds_or_error);
  }
}

// The short record is turned into a document with exactly one service, carrying the id and type a
// full document uses for its PDS and keeping the endpoint as the string alternative.
TEST(DidDocumentFromResponse, TheShortRecordBecomesOnePdsService) {
  auto read = did_document_from_response(DidDocumentResponse{
      200, R"({"did":"did:plc:abc123","handle":"a.example.com","pds":"https://p.example.com","signingKey":"k"})"});
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->services.size(), 1u);
  EXPECT_EQ(read->services[0].id, "#atproto_pds");
  EXPECT_EQ(read->services[0].type, "AtprotoPersonalDataServer");
  EXPECT_EQ(std::get<std::string>(read->services[0].service_endpoint), "https://p.example.com");
}

// Deeply nested answers once overflowed the stack, as the service endpoint
// object was copied level by level: 100,000 levels (a 600 kB body) crashed.
TEST(DidDocumentFromResponse, AnswersNestedPastTheLimitAreRefused) {
  // The endpoint object holds the URL at each of `depth` levels.
  auto document = [](std::size_t depth) {
    // Builds the object from the outside in: the first level opens here, each further level adds
    // an "inner" member opening one more object, and depth closing braces end them all. For
    // example, depth 2 gives {"url":…,"inner":{"url":…}}.
    std::string endpoint = R"({"url":"https://pds.example.com")";
    for (std::size_t i = 1; i < depth; ++i) endpoint += R"(,"inner":{"url":"https://pds.example.com")";
    endpoint += std::string(depth, '}');
    // The nested object is the serviceEndpoint of the only PDS service, so reading the document
    // has to descend through all of it.
    return R"({"id":"did:web:example.com","service":[{"id":"#atproto_pds",)"
           R"("type":"AtprotoPersonalDataServer","serviceEndpoint":)" +
           endpoint + "}]}";
  };

  // A hundred levels is within the 128-level bound the error names, so the document reads and the
  // outermost url becomes the PDS, with a slash added.
  auto nested = did_document_from_response({200, document(100)});
  ASSERT_TRUE(nested.has_value());
  auto url = pds_url_of_did_document(*nested);
  EXPECT_EQ(url ? url->str() : "(no PDS)", "https://pds.example.com/");

  // 200,000 levels passes 128, so the read fails, and the nesting reason is appended to the
  // missing-PDS message.
  auto deep = did_document_from_response({200, document(200000)});
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(to_error(deep.error()).text(), "missing PDS endpoint in DID document: nesting deeper than 128 levels");

  // Deep arrays in the unrelated member x still leave the handle body with no DID, so the depth
  // bound covers the whole body and not only the did member.
  const std::string deep_member = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_FALSE(did_from_resolve_handle_body(R"({"did":"did:plc:abc123","x":)" + deep_member + "}"));
}

// A document within the answer limit that would cost hundreds of megabytes
// once read stops at the decoding bound, which the failure names.
TEST(DidDocumentFromResponse, DocumentsOfTinyValuesStopAtTheDecodingBound) {
  using pellarin::test_support::filled_json;
  // A complete document up to a usable PDS service, left open for one more member, so the appended
  // member is the only thing that can make the read fail.
  const std::string head = R"({"id":"did:web:example.com","service":[{"id":"#atproto_pds",)"
                           R"("type":"AtprotoPersonalDataServer","serviceEndpoint":"https://pds.example.com"}],)";
  // The two bodies come from filled_json with an opening, one small element and a closing: one
  // fills alsoKnownAs with empty strings, the other an unknown member with zeros. Both must fail
  // with the budget's refusal even though head names a usable PDS.
  for (const std::string& body : {filled_json(head + R"("alsoKnownAs":[)", R"("")", "]}"),
                                  filled_json(head + R"("extra":[)", "0", "]}")}) {
    auto document = did_document_from_response({200, body});
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(to_error(document.error()).text(),
              "missing PDS endpoint in DID document: " + atproto::DecodeBudget::refusal());
  }
}

// Services are chosen by an exactly compared type, whatever their id. The endpoint is a string or
// an object with a url member, unparseable endpoints are passed over, and the first usable one
// wins. The URL is normalised: a bare host gains a slash and the default port 443 is dropped.
TEST(PdsUrlOfDidDocument, ChoosesTheFirstUsablePdsService) {
  struct Row {
    const char* name;
    std::string services;  // the document's "service" array
    std::string pds;       // "" for none
  };
  const Row rows[] = {
      {"bare host gains a slash", R"([{"id":"#atproto_pds","type":"AtprotoPersonalDataServer","serviceEndpoint":"https://pds.example.com"}])",
       "https://pds.example.com/"},
      {"path kept", R"([{"id":"#atproto_pds","type":"AtprotoPersonalDataServer","serviceEndpoint":"https://pds.example.com/base"}])",
       "https://pds.example.com/base"},
      {"loopback with port", R"([{"id":"#atproto_pds","type":"AtprotoPersonalDataServer","serviceEndpoint":"http://127.0.0.1:2583"}])",
       "http://127.0.0.1:2583/"},
      {"default port dropped", R"([{"id":"#atproto_pds","type":"AtprotoPersonalDataServer","serviceEndpoint":"https://pds.example.com:443"}])",
       "https://pds.example.com/"},
      {"other id, right type", R"([{"id":"#elsewhere","type":"AtprotoPersonalDataServer","serviceEndpoint":"https://a.example.com"}])",
       "https://a.example.com/"},
      {"right id, other type", R"([{"id":"#atproto_pds","type":"AtprotoLabeler","serviceEndpoint":"https://a.example.com"}])", ""},
      {"type compared exactly", R"([{"id":"#atproto_pds","type":"atprotopersonaldataserver","serviceEndpoint":"https://a.example.com"}])", ""},
      {"object with url", R"([{"id":"#atproto_pds","type":"AtprotoPersonalDataServer","serviceEndpoint":{"url":"https://obj.example.com"}}])",
       "https://obj.example.com/"},
      {"object without url", R"([{"id":"#atproto_pds","type":"AtprotoPersonalDataServer","serviceEndpoint":{"uri":"https://obj.example.com"}}])", ""},
      {"unparseable passed over",
       R"([{"id":"#a","type":"AtprotoPersonalDataServer","serviceEndpoint":"not a url"},
           {"id":"#b","type":"AtprotoPersonalDataServer","serviceEndpoint":"https://b.example.com"}])",
       "https://b.example.com/"},
      {"first of two wins",
       R"([{"id":"#a","type":"AtprotoPersonalDataServer","serviceEndpoint":"https://a.example.com"},
           {"id":"#b","type":"AtprotoPersonalDataServer","serviceEndpoint":"https://b.example.com"}])",
       "https://a.example.com/"},
      {"other services first",
       R"([{"id":"#bsky_fg","type":"BskyFeedGenerator","serviceEndpoint":"https://feed.example.com"},
           {"id":"#atproto_pds","type":"AtprotoPersonalDataServer","serviceEndpoint":"https://b.example.com"}])",
       "https://b.example.com/"},
      {"no services", "[]", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row's array is wrapped in a minimal document with a plc id, so reading always succeeds
    // and only the selection differs between rows.
    auto read = did_document_from_response(
        DidDocumentResponse{200, R"({"id":"did:plc:abc123","service":)" + row.services + "}"});
    ASSERT_TRUE(read.has_value()) << to_error(read.error()).text();
    auto url = pds_url_of_did_document(*read);
    EXPECT_EQ(url ? url->str() : "", row.pds);
  }
}

}  // namespace
}  // namespace atproto
