// The PDS lookup end to end: the pellarin-test program (and its
// resolve_pds_endpoint) against the fake world on the fixed ports it was
// built for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.hpp"
#include "pds_lookup.hpp"
#include "run_task.hpp"

namespace {

using pellarin::fakes::Answer;
using pellarin::fakes::DidMethod;
using pellarin::fakes::FakeAccount;
using pellarin::fakes::FakeWorld;
using pellarin::fakes::HandleMethod;
using pellarin::fakes::run_task;
using pellarin::test_support::ProcessResult;

// The first stderr line of every failed lookup. Each row below expects its own reason line after
// it, then a newline.
const std::string lookup_failed = e2e::error_label + ": Failed to get PDS URL for user\n";

class PdsLookupTest : public e2e::FakeWorldTest {
 protected:
  void SetUp() override {
    FakeWorldTest::SetUp();
    // Each account is published a different way: alice by DNS TXT with a PLC DID, bob by the
    // well-known file with a PLC DID, and carol through resolveHandle with a did:web. The endpoint
    // test below expects all three to resolve to world_.pds_url().
    alice_ = world_.add_account({"alice.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", ""});
    bob_ = world_.add_account({"bob.pellarin.test", HandleMethod::WellKnown, DidMethod::Plc, "", ""});
    carol_ = world_.add_account({"carol.pellarin.test", HandleMethod::ResolveHandle, DidMethod::Web, "", ""});
  }

  // Goes through the whole program, so every case meets the lookup before the get command does
  // anything.
  static ProcessResult get(const std::string& handle_text) { return run({"get", "-a", handle_text}); }

  // A handle whose TXT record names `did`.
  void publish_did(const std::string& handle, const std::string& did) {
    // Only the TXT record at `_atproto.<handle>` is made, with the `did=` prefix. Whatever the DID
    // then resolves to is set up separately, or left absent on purpose.
    world_.dns().add_txt("_atproto." + handle, "did=" + did);
  }

  FakeAccount alice_, bob_, carol_;
};

TEST_F(PdsLookupTest, EveryLookupFailurePrintsItsLine) {
  // 250 letters plus ".com" make 254 bytes, one past the 253 allowed, which gives the "allowed:
  // 253, actual: 254" reason.
  std::string too_long(250, 'a');
  too_long += ".com";  // 254 bytes
  publish_did("keyed.pellarin.test", "did:key:zQ3shokFTS3brHcDQrn82RUDfCZESWL1ZdCEJwekUDPQiYBme");
  publish_did("gone.pellarin.test", "did:web:gone.elsewhere.test");
  publish_did("badweb.pellarin.test", "did:web:%3A8080");
  publish_did("unknown.pellarin.test", "did:plc:unknownunknownunknown");
  publish_did("empty.pellarin.test", "did:plc:emptyemptyemptyemptyempt");
  // The PLC fake answers 200 with an empty object for this DID, so resolution gets a document with
  // no service at all.
  world_.plc().set_answer("did:plc:emptyemptyemptyemptyempt", Answer::json(200, nlohmann::json::object()));
  publish_did("labeler.pellarin.test", "did:plc:labelerlabelerlabelerlab");
  auto labeler = FakeWorld::did_document("did:plc:labelerlabelerlabelerlab", "labeler.pellarin.test",
                                         "https://pds.pellarin.test");
  // Only the service type changes. The document still has a service, but none of the PDS type,
  // which gives a different line from the empty document above.
  labeler["service"][0]["type"] = "AtprotoLabeler";
  world_.plc().set_document("did:plc:labelerlabelerlabelerlab", labeler);

  auto syntax = [](const std::string& handle, const std::string& reason) {
    // A syntax failure names the handle in backticks and then repeats the reason twice.
    return "error in `" + handle + "`: " + reason + ": " + reason;
  };
  const std::string regex = "regex failure - invalid";
  struct Row {
    std::string handle_text;
    std::string line;
  };
  const Row rows[] = {
      {too_long, syntax(too_long, "string too long (allowed: 253, actual: 254)")},
      {"bad_name.pellarin.test", syntax("bad_name.pellarin.test", regex)},
      {"", syntax("", regex)},
      {" alice.pellarin.test", syntax(" alice.pellarin.test", regex)},
      {"at://@alice.pellarin.test", syntax("@alice.pellarin.test", regex)},
      {"alice.localhost", syntax("alice.localhost", "disallowed - `.local`")},
      {"@handle.invalid", syntax("handle.invalid", "disallowed - `.invalid`")},
      {"handle.invalid", "invalid well-known atproto-did content"},
      {"nobody.pellarin.test", "invalid well-known atproto-did content"},
      {"keyed.pellarin.test",
       "unsupported DID method: did:key:zQ3shokFTS3brHcDQrn82RUDfCZESWL1ZdCEJwekUDPQiYBme"},
      {"gone.pellarin.test", "unsupported DID method: did:web:gone.elsewhere.test"},
      {"badweb.pellarin.test", "URL parse error: empty host"},
      {"unknown.pellarin.test", "HTTP 404 Not Found"},
      {"empty.pellarin.test", "missing PDS endpoint in DID document"},
      {"labeler.pellarin.test", "no PDS endpoint in DID doc"},
  };
  // A failed lookup prints nothing on stdout and still exits with status 0.
  for (const auto& row : rows) {
    SCOPED_TRACE("-a '" + row.handle_text + "'");
    auto run = get(row.handle_text);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, lookup_failed + row.line + "\n");
    EXPECT_EQ(run.exit_status, 0);
  }
}

TEST_F(PdsLookupTest, ADnsHitMakesNoHttpsRequestForTheHandle) {
  auto run = get("alice.pellarin.test");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err.find(lookup_failed), std::string::npos) << run.err;
  // A DNS TXT hit ends handle resolution, so neither the HTTPS host nor the resolveHandle server
  // sees a request.
  EXPECT_TRUE(world_.https().server().requests().empty());
  EXPECT_TRUE(world_.resolver().server().requests().empty());
  auto plc = world_.plc().server().requests();
  // Exactly one PLC request, at the path "/" followed by alice's DID.
  ASSERT_EQ(plc.size(), 1u);
  EXPECT_EQ(plc[0].path, "/" + alice_.did);
}

TEST_F(PdsLookupTest, AllHandleMethodsAreTriedBeforeTheSingleFailure) {
  auto run = get("nobody.pellarin.test");
  // Only the well-known stage's reason is printed, although all three handle methods were tried.
  EXPECT_EQ(run.err, lookup_failed + "invalid well-known atproto-did content\n");
  auto dns = world_.dns().queries();
  ASSERT_FALSE(dns.empty());
  // DNS comes first; later DNS queries are not checked.
  EXPECT_EQ(dns[0].name, "_atproto.nobody.pellarin.test");
  auto https = world_.https().server().requests();
  // After DNS, one HTTPS request for the well-known file and one resolveHandle call, each made
  // once.
  ASSERT_EQ(https.size(), 1u);
  EXPECT_EQ(https[0].host, "nobody.pellarin.test");
  EXPECT_EQ(https[0].path, "/.well-known/atproto-did");
  auto resolver = world_.resolver().server().requests();
  ASSERT_EQ(resolver.size(), 1u);
  EXPECT_EQ(resolver[0].path, "/xrpc/com.atproto.identity.resolveHandle");
  EXPECT_EQ(resolver[0].query, "handle=nobody.pellarin.test");
  // No DID was found, so the PLC directory is never asked.
  EXPECT_TRUE(world_.plc().server().requests().empty());
}

TEST_F(PdsLookupTest, EveryPublishingWayResolves) {
  // Prefixes are removed and letters keep their case; the lookup passes and
  // the run goes on to the command.
  for (std::string handle_text : {"alice.pellarin.test", "@bob.pellarin.test", "at://carol.pellarin.test",
                                  "ALICE.Pellarin.TEST"}) {
    SCOPED_TRACE(handle_text);
    auto run = get(handle_text);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err.find(lookup_failed), std::string::npos) << run.err;
  }
}

// Calls resolve_pds_endpoint directly rather than through the program, driving its task to
// completion with run_task. A failure comes back as "error: " plus its text, so a wrong result
// shows up readably in EXPECT_EQ.
std::string endpoint_or_error(const std::string& handle_text) {
  auto endpoint = run_task(pellarin::resolve_pds_endpoint(handle_text));
  return endpoint ? *endpoint : "error: " + endpoint.error().text();
}

TEST_F(PdsLookupTest, GivesTheEndpointInItsNormalisedForm) {
  // Accounts point at the fake PDS address, written without a path.
  EXPECT_EQ(endpoint_or_error("alice.pellarin.test"), world_.pds_url() + "/");
  EXPECT_EQ(endpoint_or_error("@bob.pellarin.test"), world_.pds_url() + "/");
  EXPECT_EQ(endpoint_or_error("carol.pellarin.test"), world_.pds_url() + "/");

  world_.add_account({"dave.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", "https://PDS.pellarin.test:443"});
  EXPECT_EQ(endpoint_or_error("dave.pellarin.test"), "https://pds.pellarin.test/");

  auto erin = FakeWorld::did_document("did:plc:erinerinerinerinerinerin", "erin.pellarin.test", "");
  // Two PDS-type services are listed. "#broken" has an endpoint with no host. "#atproto_pds" gives
  // its endpoint as an object holding url.
  erin["service"] = {
      {{"id", "#broken"}, {"type", "AtprotoPersonalDataServer"}, {"serviceEndpoint", "https://:1"}},
      {{"id", "#atproto_pds"}, {"type", "AtprotoPersonalDataServer"},
       {"serviceEndpoint", {{"url", "https://erin.pellarin.test/pds"}}}}};
  world_.plc().set_document("did:plc:erinerinerinerinerinerin", erin);
  publish_did("erin.pellarin.test", "did:plc:erinerinerinerinerinerin");
  // The second service's URL comes back with its "/pds" path kept as written and no slash added.
  EXPECT_EQ(endpoint_or_error("erin.pellarin.test"), "https://erin.pellarin.test/pds");
}

}  // namespace
