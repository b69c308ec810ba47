// The fake world: every public service pellarin talks to, on 127.0.0.1, with
// accounts (handle -> DID -> DID document -> PDS endpoint) published the way
// real ones are: a DNS TXT record, an HTTPS well-known document or the
// handle resolver; a did:plc directory entry or a did:web document.
//
// Accounts live on the world's fake PDS (ports.pds) unless they name another
// PDS endpoint; there they log in with their app password.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "dns_server.hpp"
#include "fake_authorization_server.hpp"
#include "handle_resolver.hpp"
#include "https_host.hpp"
#include "pds.hpp"
#include "plc_directory.hpp"
#include "test_ca.hpp"

namespace pellarin::fakes {

enum class HandleMethod { DnsTxt, WellKnown, ResolveHandle };
enum class DidMethod { Plc, Web };

struct FakeAccount {
  std::string handle;
  HandleMethod handle_method = HandleMethod::DnsTxt;
  DidMethod did_method = DidMethod::Plc;
  std::string did;           // empty: made from the handle
  std::string pds_endpoint;  // empty: the world's PDS address
  std::string password = std::string(default_app_password);

  static constexpr std::string_view default_app_password = "abcd-efgh-ijkl-mnop";
};

// 0 picks a free port.
struct FakeWorldPorts {
  int dns = 0;
  int plc = 0;
  int resolver = 0;
  int https = 0;
  int pds = 0;

  // The five consecutive ports from `base`, in the order above: the layout
  // the pellarin-test build is compiled against.
  static FakeWorldPorts fixed(int base);
};

class FakeWorld {
 public:
  explicit FakeWorld(FakeWorldPorts ports = {});

  // Publishes the account and gives it back with its DID and endpoint set;
  // an account on the world's PDS is created there too.
  FakeAccount add_account(FakeAccount account);
  const std::vector<FakeAccount>& accounts() const { return accounts_; }

  // A DID document naming `pds_endpoint` as the account's PDS.
  static nlohmann::json did_document(const std::string& did, const std::string& handle,
                                     const std::string& pds_endpoint);
  // "did:plc:" and 24 base32 letters derived from the handle.
  static std::string plc_did_for(const std::string& handle);

  FakeDnsServer& dns() { return *dns_; }
  FakePlcDirectory& plc() { return *plc_; }
  FakeHandleResolver& resolver() { return *resolver_; }
  FakeHttpsHost& https() { return *https_; }
  FakePds& pds() { return *pds_; }
  // The PDS's authorization server (on a free port: the PDS names it), and
  // the PDS's side of OAuth.
  FakeAuthorizationServer& auth() { return *auth_; }
  OAuthResourceServer& pds_oauth() { return *pds_oauth_; }
  const TestCa& ca() const { return *ca_; }

  // What a client needs to use this world.
  std::string dns_servers() const;          // "127.0.0.1:<dns>"
  std::string plc_directory_url() const;    // "http://127.0.0.1:<plc>/"
  std::string handle_resolver_url() const;  // "http://127.0.0.1:<resolver>"
  std::string pds_url() const;              // "http://127.0.0.1:<pds>"
  // A libcurl CONNECT_TO entry sending every HTTPS request for port 443 to
  // the fake HTTPS host, whatever the name (TLS still checks the name).
  std::string https_connect_to() const;
  void write_ca_file(const std::string& path) const { ca_->write_certificate(path); }

  // A few lines naming each service and account, for people.
  std::string describe() const;

 private:
  std::unique_ptr<TestCa> ca_;
  std::unique_ptr<FakeDnsServer> dns_;
  std::unique_ptr<FakePlcDirectory> plc_;
  std::unique_ptr<FakeHandleResolver> resolver_;
  std::unique_ptr<FakeHttpsHost> https_;
  std::unique_ptr<FakePds> pds_;
  std::shared_ptr<FakeAuthorizationServer> auth_;
  std::unique_ptr<OAuthResourceServer> pds_oauth_;
  std::vector<FakeAccount> accounts_;
};

}  // namespace pellarin::fakes
