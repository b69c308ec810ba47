// The resolver's order of methods and its fall-through, over scripted
// transports that record what was asked.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "atproto/identity.hpp"
#include "run_task.hpp"
#include "scripted_http.hpp"

namespace atproto {
namespace {

using pellarin::fakes::http_response;
using pellarin::fakes::HttpScript;
using pellarin::fakes::run_task;
using pellarin::fakes::ScriptedHttp;

// Every question either transport was asked, in order: "dns <name>" or
// "GET <url>".
using Log = std::vector<std::string>;

// Answers TXT lookups from a fixed map after logging "dns <name>". A name not in the map fails
// with a not-found DnsError.
class ScriptedDns final : public TxtResolver {
 public:
  ScriptedDns(std::map<std::string, TxtResult> answers, std::shared_ptr<Log> log)
      : answers_(std::move(answers)), log_(std::move(log)) {}
  asio::awaitable<TxtResult> lookup_txt(std::string name) override {
    log_->push_back("dns " + name);
    auto it = answers_.find(name);
    if (it == answers_.end()) co_return std::unexpected(DnsError{"Domain name not found"});
    co_return it->second;
  }

 private:
  std::map<std::string, TxtResult> answers_;
  std::shared_ptr<Log> log_;
};

constexpr const char* handle_text = "alice.example.com";
constexpr const char* txt_name = "_atproto.alice.example.com";
constexpr const char* well_known = "https://alice.example.com/.well-known/atproto-did";
constexpr const char* resolve_url =
    "https://resolver.example.com/xrpc/com.atproto.identity.resolveHandle?handle=alice.example.com";

// DNS answers keyed by name and HTTP answers keyed by URL; what a World holds is all that either
// transport can answer.
struct World {
  std::map<std::string, TxtResult> dns;
  std::map<std::string, HttpResult> http;
};

struct Outcome {
  std::string did_or_error;
  Log asked;
};

// Flattens the answer to one string, either the DID or the error's text, so rows compare a single
// field.
asio::awaitable<std::string> resolve_handle(IdentityResolver* resolver, Handle handle) {
  auto did = co_await resolver->did_for_handle(std::move(handle));
  co_return did ? did->str() : to_error(did.error()).text();
}

asio::awaitable<std::string> fetch_document(IdentityResolver* resolver, Did did) {
  auto response = co_await resolver->did_document_for_did(std::move(did));
  if (!response) co_return to_error(response.error()).text();
  // The result is the status, a space and the body, so an empty 500 prints as "500 ".
  co_return std::to_string(response->status) + " " + response->body;
}

// A URL the world has no answer for is unreachable.
IdentityResolver make_resolver(World world, const std::shared_ptr<Log>& log) {
  auto http = std::make_shared<HttpScript>();
  http->by_url = std::move(world.http);
  // Each request sent is logged as its method, a space and its URL.
  http->on_send = [log](const HttpRequest& request) { log->push_back(request.method + " " + request.url); };
  // A trailing "/" on the resolver's address must not double the slash.
  return IdentityResolver(
      IdentityResolverOptions{"https://plc.example.com/", "https://resolver.example.com/"},
      std::make_unique<ScriptedDns>(std::move(world.dns), log), std::make_unique<ScriptedHttp>(std::move(http)));
}

Outcome did_for(World world, const std::string& text = handle_text) {
  auto log = std::make_shared<Log>();
  auto resolver = make_resolver(std::move(world), log);
  auto handle = Handle::parse(text);
  // EXPECT rather than ASSERT, since gtest allows ASSERT only in functions returning void.
  EXPECT_TRUE(handle.has_value());
  std::string result = run_task(resolve_handle(&resolver, *handle));
  return Outcome{result, *log};
}

Outcome document_for(World world, const std::string& text) {
  auto log = std::make_shared<Log>();
  auto resolver = make_resolver(std::move(world), log);
  auto did = Did::parse(text);
  EXPECT_TRUE(did.has_value());
  std::string result = run_task(fetch_document(&resolver, *did));
  return Outcome{result, *log};
}

TEST(DidForHandle, ADnsHitAsksNothingElse) {
  // The well-known URL has an answer too, yet a DID from DNS ends the search after one question.
  auto outcome = did_for({{{txt_name, std::vector<std::string>{"did=did:plc:fromdns"}}},
                          {{well_known, http_response(200, "did:plc:fromweb")}}});
  EXPECT_EQ(outcome.did_or_error, "did:plc:fromdns");
  EXPECT_EQ(outcome.asked, Log{std::string("dns ") + txt_name});
}

TEST(DidForHandle, EachMethodGivesWayToTheNext) {
  struct Row {
    const char* name;
    World world;
    std::string did_or_error;
    size_t asked;  // how many of dns, well-known, resolveHandle were tried
  };
  const std::string resolved = R"({"did":"did:plc:fromresolver"})";
  // Well-known text is trimmed, as the first row's trailing newline shows. A 404, or a body that
  // is no DID, falls through to resolveHandle.
  const Row rows[] = {
      {"no TXT record, well-known answers", {{}, {{well_known, http_response(200, "did:plc:fromweb\n")}}},
       "did:plc:fromweb", 2},
      {"TXT without a valid DID", {{{txt_name, std::vector<std::string>{"did=nonsense"}}},
                                   {{well_known, http_response(200, "did:plc:fromweb")}}},
       "did:plc:fromweb", 2},
      {"well-known error status", {{}, {{well_known, http_response(404, "did:plc:fromweb")}, {resolve_url, http_response(200, resolved)}}},
       "did:plc:fromresolver", 3},
      {"well-known not a DID", {{}, {{well_known, http_response(200, "<html>")}, {resolve_url, http_response(200, resolved)}}},
       "did:plc:fromresolver", 3},
      {"well-known unreachable", {{}, {{resolve_url, http_response(200, resolved)}}}, "did:plc:fromresolver", 3},
      {"all missing", {{}, {{well_known, http_response(404, "")},
                            {resolve_url, http_response(400, R"({"error":"InvalidRequest","message":"Unable to resolve handle"})")}}},
       "invalid well-known atproto-did content", 3},
      {"all unreachable", {{}, {}}, "invalid well-known atproto-did content", 3},
      {"resolver answers no DID", {{}, {{resolve_url, http_response(200, R"({"did":"alice"})")}}},
       "invalid well-known atproto-did content", 3},
  };
  const Log order = {std::string("dns ") + txt_name, std::string("GET ") + well_known,
                     std::string("GET ") + resolve_url};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto outcome = did_for(row.world);
    // When every step fails, the text is the well-known failure's, even though resolveHandle was
    // the last one asked.
    EXPECT_EQ(outcome.did_or_error, row.did_or_error);
    // asked picks a prefix of order: 2 means the DNS lookup and then the well-known GET.
    EXPECT_EQ(outcome.asked, Log(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(row.asked)));
  }
}

TEST(DidForHandle, TheHandleIsUsedAsTyped) {
  // The TXT name keeps the handle's capitals, so only a record under _atproto.Alice.Example.com
  // answers.
  auto outcome = did_for({{{"_atproto.Alice.Example.com", std::vector<std::string>{"did=did:plc:upper"}}}, {}},
                         "Alice.Example.com");
  EXPECT_EQ(outcome.did_or_error, "did:plc:upper");
}

TEST(DidDocumentForDid, TheFirstAnswerWinsWhateverItsStatus) {
  struct Row {
    const char* did;
    World world;
    std::string outcome;
    Log asked;
  };
  // A did:plc goes to the PLC base with no doubled slash, and a did:web goes to its host's
  // /.well-known/did.json. Any status is passed on, while an unreachable URL gives the
  // unsupported-method text.
  const Row rows[] = {
      {"did:plc:abc123", {{}, {{"https://plc.example.com/did:plc:abc123", http_response(200, "{}")}}}, "200 {}",
       {"GET https://plc.example.com/did:plc:abc123"}},
      {"did:plc:abc123", {{}, {{"https://plc.example.com/did:plc:abc123", http_response(404, "gone")}}}, "404 gone",
       {"GET https://plc.example.com/did:plc:abc123"}},
      {"did:plc:abc123", {}, "unsupported DID method: did:plc:abc123",
       {"GET https://plc.example.com/did:plc:abc123"}},
      {"did:web:example.com", {{}, {{"https://example.com/.well-known/did.json", http_response(500, "")}}}, "500 ",
       {"GET https://example.com/.well-known/did.json"}},
      {"did:web:example.com", {}, "unsupported DID method: did:web:example.com",
       {"GET https://example.com/.well-known/did.json"}},
      {"did:key:zQ3shokFTS3brHcDQrn82RUDfCZESWL1ZdCEJwekUDPQiYBme", {},
       "unsupported DID method: did:key:zQ3shokFTS3brHcDQrn82RUDfCZESWL1ZdCEJwekUDPQiYBme", {}},
      {"did:web:%3A8080", {}, "URL parse error: empty host", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.did);
    // The last two rows ask nothing at all; the did:web one fails while its URL is parsed.
    auto outcome = document_for(row.world, row.did);
    EXPECT_EQ(outcome.did_or_error, row.outcome);
    EXPECT_EQ(outcome.asked, row.asked);
  }
}

}  // namespace
}  // namespace atproto
