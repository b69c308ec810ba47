/*
 * Builds the fake world. The constructor starts the test CA, the five loopback servers, the
 * authorization server and the PDS's OAuth side. add_account fills in an account's DID and
 * endpoint when they are empty, then publishes its handle by DNS TXT, well-known document or
 * resolver. It publishes the DID document through the HTTPS host or the PLC directory. Only
 * accounts pointing at this world's PDS are also created on the PDS and the authorization server.
 * describe() reads back the service addresses and the accounts, which are kept in the order they
 * were added.
 */
#include "fake_world.hpp"

#include <cstdint>
#include <stdexcept>

namespace pellarin::fakes {
namespace {

// Gives describe() a name for each handle method. The empty string after the switch is reached
// only for a value outside the three enumerators.
const char* method_name(HandleMethod method) {
  switch (method) {
    case HandleMethod::DnsTxt: return "DNS TXT";
    case HandleMethod::WellKnown: return "HTTPS well-known";
    case HandleMethod::ResolveHandle: return "resolveHandle";
  }
  return "";
}

}  // namespace

// The member order is dns, plc, resolver, https, pds; for example, base 8000 gives DNS 8000, PLC
// 8001, resolver 8002, HTTPS 8003 and PDS 8004.
FakeWorldPorts FakeWorldPorts::fixed(int base) {
  return FakeWorldPorts{base, base + 1, base + 2, base + 3, base + 4};
}

// Members are built in declaration order. So ca_ exists before https_ asks it for a certificate,
// and pds_ and auth_ exist before pds_oauth_ is built on them.
FakeWorld::FakeWorld(FakeWorldPorts ports)
    : ca_(std::make_unique<TestCa>()),
      dns_(std::make_unique<FakeDnsServer>(ports.dns)),
      plc_(std::make_unique<FakePlcDirectory>(ports.plc)),
      resolver_(std::make_unique<FakeHandleResolver>(ports.resolver)),
      https_(std::make_unique<FakeHttpsHost>(*ca_, ports.https)),
      pds_(std::make_unique<FakePds>(ports.pds)),
      auth_(std::make_shared<FakeAuthorizationServer>()),
      pds_oauth_(std::make_unique<OAuthResourceServer>(*pds_, auth_)) {}

// The same handle always yields the same DID.
std::string FakeWorld::plc_did_for(const std::string& handle) {
  // FNV-1a, stretched to 120 bits by hashing with four seeds.
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string id;
  // Each seed round hashes the whole handle again with the seed mixed into the starting value.
  // Each round adds six letters, so four rounds fill the 24.
  for (std::uint64_t seed = 0; id.size() < 24; ++seed) {
    std::uint64_t hash = 14695981039346656037ull ^ seed;
    for (unsigned char c : handle) hash = (hash ^ c) * 1099511628211ull;
    // Only the low 30 bits of each 64-bit hash are used; hash & 31 picks one of the 32 alphabet
    // letters, five bits at a time.
    for (int i = 0; i < 6 && id.size() < 24; ++i, hash >>= 5) id += alphabet[hash & 31];
  }
  return "did:plc:" + id;
}

// The verification key is the same fixed literal for every account; only the id, handle and PDS
// service endpoint vary.
nlohmann::json FakeWorld::did_document(const std::string& did, const std::string& handle,
                                       const std::string& pds_endpoint) {
  return {
      {"@context",
       {"https://www.w3.org/ns/did/v1", "https://w3id.org/security/multikey/v1",
        "https://w3id.org/security/suites/secp256k1-2019/v1"}},
      {"id", did},
      {"alsoKnownAs", {"at://" + handle}},
      {"verificationMethod",
       {{{"id", did + "#atproto"},
         {"type", "Multikey"},
         {"controller", did},
         {"publicKeyMultibase", "zQ3shunBKsXixLxKtC5qeSG9E4J5RkGN57im31pcTzbNQnm5w"}}}},
      {"service",
       {{{"id", "#atproto_pds"}, {"type", "AtprotoPersonalDataServer"}, {"serviceEndpoint", pds_endpoint}}}},
  };
}

FakeAccount FakeWorld::add_account(FakeAccount account) {
  // A DID given by the caller is kept as is; only an empty one is derived from the handle.
  if (account.did.empty()) {
    account.did = account.did_method == DidMethod::Plc ? plc_did_for(account.handle)
                                                        : "did:web:" + account.handle;
  }
  // This is filled before the check further down, so an account with no endpoint always ends up
  // created on the world's PDS.
  if (account.pds_endpoint.empty()) account.pds_endpoint = pds_url();

  switch (account.handle_method) {
    case HandleMethod::DnsTxt:
      // For example, handle alice.pellarin.test publishes TXT _atproto.alice.pellarin.test with
      // value did=did:plc:….
      dns_->add_txt("_atproto." + account.handle, "did=" + account.did);
      break;
    case HandleMethod::WellKnown:
      https_->set_well_known_did(account.handle, account.did);
      break;
    case HandleMethod::ResolveHandle:
      resolver_->set_did(account.handle, account.did);
      break;
  }
  auto document = did_document(account.did, account.handle, account.pds_endpoint);
  // The branch follows the DID's prefix, not did_method, so a caller-supplied did:web DID is
  // served by the HTTPS host. substr(8) strips "did:web:" and leaves the host name.
  if (account.did.starts_with("did:web:")) {
    https_->set_did_web_document(account.did.substr(8), document);
  } else {
    plc_->set_document(account.did, document);
  }
  // Accounts on another PDS are only published here; describe() leaves out their password.
  if (account.pds_endpoint == pds_url()) {
    pds_->add_account({account.did, account.handle, account.password});
    auth_->add_account(account.handle, account.did);
  }
  // The stored copy is the completed one, with DID and endpoint filled in, and it is also what the
  // caller gets back.
  accounts_.push_back(account);
  return account;
}

std::string FakeWorld::dns_servers() const { return dns_->address(); }
std::string FakeWorld::plc_directory_url() const { return plc_->url(); }
std::string FakeWorld::handle_resolver_url() const { return resolver_->url(); }
std::string FakeWorld::pds_url() const { return pds_->url(); }
std::string FakeWorld::https_connect_to() const { return ":443:127.0.0.1:" + std::to_string(https_->port()); }

// Writes one aligned line per service, then one line per account in the order they were added.
std::string FakeWorld::describe() const {
  std::string text;
  text += "DNS (TXT, UDP and TCP)  " + dns_servers() + "\n";
  text += "PLC directory           " + plc_directory_url() + "\n";
  text += "handle resolver         " + handle_resolver_url() + "\n";
  text += "HTTPS hosts             127.0.0.1:" + std::to_string(https_->port()) +
          " (every name on port 443; names under pellarin.test verify against the test CA)\n";
  text += "PDS                     " + pds_url() + "\n";
  text += "authorization server    " + auth_->issuer() + " (consents at once)\n";
  for (const auto& account : accounts_) {
    text += "account " + account.handle + "  " + account.did + "  via " + method_name(account.handle_method) +
            "  PDS " + account.pds_endpoint;
    if (account.pds_endpoint == pds_url()) text += "  app password " + account.password;
    text += "\n";
  }
  return text;
}

}  // namespace pellarin::fakes
