// The OAuth client against the fake world, a fake PDS publishing its
// protected-resource metadata and the fake authorization server; the
// browser is the fake browser and the callback server listens on a free
// port.
#include "atproto/oauth/client.hpp"

#include "atproto/datetime.hpp"
#include "atproto/oauth/callback_server.hpp"
#include "atproto/oauth/pkce.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include "fake_authorization_server.hpp"
#include "fake_browser.hpp"
#include "fake_world.hpp"
#include "run_task.hpp"
#include "temp_dir.hpp"

namespace atproto::oauth {
namespace {

using namespace std::chrono_literals;
using pellarin::fakes::Answer;
using pellarin::fakes::BrowseOptions;
using pellarin::fakes::DidMethod;
using pellarin::fakes::FakeAccount;
using pellarin::fakes::FakeAuthorizationServer;
using pellarin::fakes::FakeWorld;
using pellarin::fakes::HandleMethod;
using pellarin::fakes::HttpFake;
using pellarin::fakes::RecordedRequest;
using pellarin::fakes::run_task;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;
using Pair = std::pair<std::string, std::string>;

// A PDS that only publishes which authorization server serves it; from the
// `switch_after`-th request on it names `later_issuer` instead.
class FakeResourceServer {
 public:
  // server_ is declared last, so it is built after, and destroyed before, the members its handler
  // reads through this.
  explicit FakeResourceServer(std::string issuer)
      : issuer_(std::move(issuer)), server_([this](const RecordedRequest& request) { return answer(request); }) {}

  // After `requests` more documents, names `issuer` instead.
  void name_later(std::string issuer, int requests) {
    // The same mutex as answer, which the fake server calls for every request.
    std::lock_guard lock(mutex_);
    later_issuer_ = std::move(issuer);
    // For example, name_later(x, 1) with nothing served gives switch_after_ = 1: the first
    // document still names issuer_, the second names x.
    switch_after_ = served_ + requests;
  }
  std::string url() const { return server_.base_url(); }
  HttpFake& server() { return server_; }

 private:
  Answer answer(const RecordedRequest& request) {
    // Other paths get a 404 and do not count towards served_.
    if (request.path != "/.well-known/oauth-protected-resource") return Answer::json(404, {{"error", "NotFound"}});
    std::lock_guard lock(mutex_);
    ++served_;
    // The later issuer serves only once one is set and more than switch_after_ documents have been
    // served.
    const std::string& issuer = !later_issuer_.empty() && served_ > switch_after_ ? later_issuer_ : issuer_;
    return Answer::json(200, pellarin::fakes::protected_resource_metadata(url(), issuer));
  }

  std::mutex mutex_;
  std::string issuer_;
  std::string later_issuer_;
  int switch_after_ = 0;
  int served_ = 0;
  HttpFake server_;
};

// Each stage fills its field; session holds either the first failure or the finished session, and
// the fields of stages never reached stay empty.
struct LoginRun {
  std::shared_ptr<OAuthClient> client;  // the loopback client that logged in
  std::string authorization_url;
  std::vector<std::string> browser;
  std::optional<CallbackParameters> callback;
  rt::Result<OAuthSessionRecord> session = rt::fail("not run");
};

// The loopback login as the program runs it, on a free port, with the fake
// browser instead of the user. The browser is done before the wait starts,
// so a short deadline suffices.
asio::awaitable<LoginRun> log_in(std::shared_ptr<OAuthClient> base, std::string input, BrowseOptions browsing) {
  LoginRun run;
  // Port 0 lets the system choose a free port; the redirect URI below is built from the port
  // actually bound.
  auto server = start_callback_server(co_await asio::this_coro::executor,
                                      asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (!server) {
    run.session = rt::fail(server.error());
    co_return run;
  }
  const std::string redirect = loopback_redirect_uri("127.0.0.1", server->address().port());
  // The derived client's metadata names exactly this redirect URI, so its client id matches the
  // one the authorization server is told.
  auto client = new_loopback_oauth_client(*base, loopback_client_metadata({redirect}, default_scopes()));
  run.client = client;
  AuthorizationOptions options;
  auto url = co_await begin_oauth_authorization(client, std::move(input), std::move(options));
  if (!url) {
    run.session = rt::fail(url.error());
    co_return run;
  }
  run.authorization_url = *url;
  // The fake browser returns one line per page it reached, for example the authorize redirect and
  // then the callback answer.
  run.browser = pellarin::fakes::browse(*url, browsing);
  // An error here is a failure of the server itself; an empty optional means the deadline passed
  // with no usable callback and becomes "timeout" below.
  auto received = co_await receive_callback_parameters(server->callbacks(), std::chrono::steady_clock::now() + 200ms);
  // Stopped once the wait ends, whether or not a callback came, so the port is released before the
  // token request.
  server->stop();
  if (!received) {
    run.session = rt::fail(received.error());
    co_return run;
  }
  run.callback = std::move(*received);
  if (!run.callback) {
    run.session = rt::fail("timeout");
    co_return run;
  }
  // Finishing reads back the pending authorization the begin step saved under the state.
  run.session = co_await finish_oauth_authorization(client, *run.callback);
  co_return run;
}

// alice's handle resolves through fake DNS TXT and PLC to pds_, whose metadata names auth_, and
// auth_ issues tokens whose sub is the subject set here.
class OAuthClientTest : public testing::Test {
 protected:
  void SetUp() override {
    alice_ = world_.add_account({"alice.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", pds_.url()});
    auth_.set_subject(alice_.did);
  }

  std::shared_ptr<OAuthClient> base_client() {
    // Every call opens the store file afresh, so separate clients share saved entries only through
    // the file.
    auto store = open_session_store_file(store_path_);
    EXPECT_TRUE(store) << store.error().text();
    // The resolver's PLC directory, handle resolver and DNS servers are all the fake world's.
    auto resolver = std::make_shared<IdentityResolver>(
        IdentityResolverOptions{world_.plc_directory_url(), world_.handle_resolver_url()},
        std::make_unique<DnsClient>(DnsOptions{{world_.dns_servers()}}), std::make_unique<HttpClient>());
    return new_oauth_client(std::move(*store), std::move(resolver), std::make_shared<HttpClient>());
  }

  LoginRun log_in_as(std::string input, BrowseOptions browsing = {}) {
    return run_task(log_in(base_client(), std::move(input), std::move(browsing)));
  }

  Json store_json() const { return Json::parse(oauth_test::read_file(store_path_)); }

  std::vector<std::string> auth_paths() {
    std::vector<std::string> paths;
    // Method and path of every request auth_ received, in the order they arrived.
    for (const auto& request : auth_.server().requests()) paths.push_back(request.method + " " + request.path);
    return paths;
  }

  FakeWorld world_;
  FakeAuthorizationServer auth_;
  // Built from auth_.issuer(), so auth_ must be declared above: members are initialized in
  // declaration order.
  FakeResourceServer pds_{auth_.issuer()};
  oauth_test::TempDir dir_;
  // dir_ must precede this member for the same reason.
  std::filesystem::path store_path_ = dir_ / "new/folder/store.json";
  FakeAccount alice_;
};

TEST_F(OAuthClientTest, ALoginPushesTheRequestExchangesTheCodeAndSavesBoth) {
  auto run = log_in_as("alice.pellarin.test");
  ASSERT_TRUE(run.session) << run.session.error().text();
  const std::string issuer = auth_.issuer();

  // The browser consented and the callback server took the redirect.
  ASSERT_EQ(run.browser.size(), 2u);
  EXPECT_THAT(run.browser[0], StartsWith("authorize 302 "));
  EXPECT_EQ(run.browser[1], "callback 200 text/plain; charset=utf-8|Logged in!");
  ASSERT_TRUE(run.callback);
  EXPECT_EQ(run.callback->iss, issuer);

  // The pushed request: one nonce round, then the fields in their order.
  EXPECT_THAT(auth_paths(), ElementsAre("GET /.well-known/oauth-authorization-server", "POST /oauth/par",
                                        "POST /oauth/par", "GET /oauth/authorize",
                                        "GET /.well-known/oauth-authorization-server", "POST /oauth/token"));
  // Indices follow the paths above: 1 and 2 are the two PAR posts, 5 is the token post.
  const auto requests = auth_.server().requests();
  const auto form = pellarin::fakes::parse_form(requests[2].body);
  std::vector<std::string> names;
  for (const auto& [name, value] : form) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("client_id", "response_type", "redirect_uri", "state", "scope", "code_challenge",
                                 "code_challenge_method", "login_hint"));
  // The retry after the nonce round resends the identical body.
  EXPECT_EQ(requests[2].body, requests[1].body);
  EXPECT_EQ(form[7].second, "alice.pellarin.test");
  EXPECT_EQ(requests[2].header("Content-Type"), "application/x-www-form-urlencoded");
  // By the field order checked above, form[3] is the state, form[0] the client id, form[2] the
  // redirect URI and form[5] the challenge.
  const std::string state = form[3].second;
  const std::string client_id = form[0].second;
  EXPECT_EQ(run.authorization_url, issuer + "/oauth/authorize?client_id=" + form_encode(client_id) +
                                       "&request_uri=urn%3Aietf%3Aparams%3Aoauth%3Arequest_uri%3Areq-1");
  // The token request: the saved nonce works at once; fields in order.
  const auto token_form = pellarin::fakes::parse_form(requests[5].body);
  // Code and verifier change per run, so only their names are checked.
  ASSERT_EQ(token_form.size(), 5u);
  EXPECT_EQ(token_form[0], (Pair("client_id", client_id)));
  EXPECT_EQ(token_form[1], (Pair("grant_type", "authorization_code")));
  EXPECT_EQ(token_form[2].first, "code");
  // The token request must repeat the redirect URI that was pushed.
  EXPECT_EQ(token_form[3], (Pair("redirect_uri", form[2].second)));
  EXPECT_EQ(token_form[4].first, "code_verifier");

  const OAuthSessionRecord& session = *run.session;
  EXPECT_EQ(session.account_did, alice_.did);
  EXPECT_EQ(session.sub, alice_.did);
  // host_url and aud carry a trailing slash that the PDS URL lacks.
  EXPECT_EQ(session.host_url, pds_.url() + "/");
  EXPECT_EQ(session.aud, pds_.url() + "/");
  EXPECT_EQ(session.authserver_url, issuer);
  EXPECT_EQ(session.iss, issuer);
  EXPECT_EQ(session.authserver_token_endpoint, issuer + "/oauth/token");
  EXPECT_EQ(session.authserver_revocation_endpoint, issuer + "/oauth/revoke");
  EXPECT_EQ(session.scopes, default_scopes());
  EXPECT_EQ(session.scope, "atproto transition:generic");
  EXPECT_EQ(session.token_type, TokenType::DPoP);
  // The nonce learned in the PAR round is kept; no request went to the PDS with a token yet, so
  // its nonce stays empty.
  EXPECT_EQ(session.dpop_authserver_nonce, "as-nonce-1");
  EXPECT_EQ(session.dpop_host_nonce, "");
  ASSERT_TRUE(session.refresh_token);
  auto issued = auth_.access_token(session.access_token);
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->sub, alice_.did);
  ASSERT_TRUE(session.expires_at);
  // Together these bound the expiry: fresh at now + 3000 s means it lies beyond now + 3060 s, and
  // stale at now + 3600 s means it lies at or before now + 3660 s.
  EXPECT_TRUE(is_fresh_enough(session, std::chrono::system_clock::now() + 3000s));
  EXPECT_FALSE(is_fresh_enough(session, std::chrono::system_clock::now() + 3600s));

  // The store: the pending authorization, then the session, nothing else.
  const Json store = store_json();
  // Json is ordered_json, so members keep the file's order and the pending entry comes first.
  ASSERT_EQ(store.size(), 2u);
  auto member = store.begin();
  EXPECT_EQ(member.key(), "authreq_" + state);
  auto pending = parse_store_entry(member.value());
  ASSERT_TRUE(pending && std::holds_alternative<OAuthStateRecord>(*pending));
  const auto& saved_state = std::get<OAuthStateRecord>(*pending);
  EXPECT_EQ(saved_state.state, state);
  EXPECT_EQ(saved_state.authserver_url, issuer);
  EXPECT_EQ(saved_state.account_did, alice_.did);
  EXPECT_EQ(saved_state.request_uri, "urn:ietf:params:oauth:request_uri:req-1");
  EXPECT_EQ(saved_state.dpop_authserver_nonce, "as-nonce-1");
  EXPECT_EQ(saved_state.dpop_key, session.dpop_key);
  // The saved verifier must hash to the challenge that was pushed.
  EXPECT_EQ(pkce_s256_challenge(saved_state.pkce_verifier), form[5].second);
  ++member;
  EXPECT_EQ(member.key(), alice_.did + "_" + session.session_id);
  // The pending entry is left in place after finishing; the session is stored under DID,
  // underscore and session id.
  EXPECT_EQ(parse_store_entry(member.value()), StoreEntry(session));
}

TEST_F(OAuthClientTest, TheLoginHintIsTheInputAsTyped) {
  // Resolution succeeds despite the leading @ and mixed case, while the hint keeps the input
  // unchanged.
  auto run = log_in_as("@Alice.Pellarin.TEST");
  ASSERT_TRUE(run.session) << run.session.error().text();
  const auto form = pellarin::fakes::parse_form(auth_.server().requests()[2].body);
  EXPECT_EQ(form[7], (Pair("login_hint", "@Alice.Pellarin.TEST")));
}

TEST_F(OAuthClientTest, AServerWithoutPushedRequestsIsRefusedBeforeAnythingIsSaved) {
  auth_.set_offers_par(false);
  auto run = log_in_as("alice.pellarin.test");
  ASSERT_FALSE(run.session);
  EXPECT_EQ(run.session.error().text(), "not yet implemented: use of PAR is mandatory");
  // Only the metadata was fetched before the refusal.
  EXPECT_THAT(auth_paths(), ElementsAre("GET /.well-known/oauth-authorization-server"));
  // Nothing was written, so the file holds just an empty object.
  EXPECT_EQ(oauth_test::read_file(store_path_), "{}");
}

// Each row gets its own authorization server, PDS and account so that changes made by one row
// cannot reach the next; the account handles x1, x2, x3 keep them apart in the shared world_.
TEST_F(OAuthClientTest, CallbackFailuresEndTheLoginBeforeTheTokenRequest) {
  struct Row {
    const char* name;
    std::function<void(FakeAuthorizationServer&)> arrange;
    BrowseOptions browsing;
    std::function<std::string(const FakeAuthorizationServer&)> error;
  };
  const Row rows[] = {
      {"another issuer in the callback", [](auto& auth) { auth.set_callback_issuer("https://evil.example.com"); },
       {}, [](const auto& auth) { return "issuer mismatch: expected " + auth.issuer() + ", got https://evil.example.com"; }},
      {"a state nobody sent", [](auto&) {}, BrowseOptions{false, "forged"}, [](const auto&) { return "not found"; }},
      // No code in the redirect: the callback server refuses it and the
      // login goes on waiting.
      {"the user denies", [](auto& auth) { auth.set_denies(true); }, {}, [](const auto&) { return "timeout"; }},
  };
  int serial = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeAuthorizationServer auth;
    FakeResourceServer pds(auth.issuer());
    auto account = world_.add_account({"x" + std::to_string(++serial) + ".pellarin.test", HandleMethod::DnsTxt,
                                       DidMethod::Plc, "", pds.url()});
    auth.set_subject(account.did);
    row.arrange(auth);
    auto run = log_in_as(account.handle, row.browsing);
    ASSERT_FALSE(run.session);
    EXPECT_EQ(run.session.error().text(), row.error(auth));
    // No row gets as far as exchanging an authorization code.
    EXPECT_EQ(auth.granted("authorization_code"), 0);
    // Only the denial row times out, and there the fake browser saw the callback server answer
    // with a 500 page.
    if (run.session.error().text() == "timeout") {
      ASSERT_EQ(run.browser.size(), 2u);
      EXPECT_EQ(run.browser[1],
                "callback 500 text/html; charset=utf-8|<h1>Internal Server Error</h1>"
                "<p>An internal error has occurred on the server.</p>");
    }
  }
}

// The three blocks share auth_ and pds_, so each one sets the subject it needs again instead of
// relying on the block before.
TEST_F(OAuthClientTest, TokensMustBeForTheAccountAndFromTheServerItsPdsNames) {
  {
    SCOPED_TRACE("the user logged in as someone else");
    auth_.set_subject("did:plc:someoneelsesomeoneelseso");
    auto run = log_in_as("alice.pellarin.test");
    ASSERT_FALSE(run.session);
    EXPECT_EQ(run.session.error().text(),
              "token response verification failed: the tokens are for another account: did:plc:someoneelsesomeoneelseso");
  }
  {
    SCOPED_TRACE("a sub that is no DID");
    auth_.set_subject("alice");
    auto run = log_in_as("alice.pellarin.test");
    ASSERT_FALSE(run.session);
    EXPECT_THAT(run.session.error().text(), StartsWith("failed to parse DID: error in `alice`: "));
  }
  {
    SCOPED_TRACE("the account's PDS names another server by the time the tokens come");
    auth_.set_subject(alice_.did);
    pds_.name_later("https://other.example.com", 1);  // the login's first look is still the real one
    auto run = log_in_as("alice.pellarin.test");
    ASSERT_FALSE(run.session);
    EXPECT_EQ(run.session.error().text(),
              "token response verification failed: the account's PDS names another authorization server: "
              "https://other.example.com");
  }
  // Nothing but the pending authorizations reached the store.
  const Json store = store_json();
  // Every failure came after the pushed request had saved its pending entry but before any session
  // was saved.
  for (const auto& [key, value] : store.items()) EXPECT_THAT(key, StartsWith("authreq_"));
}

TEST_F(OAuthClientTest, ServersOffTheLoopbackMustUseHttps) {
  struct Row {
    const char* name;
    std::string pds;  // the DID document's endpoint
    std::string error;
  };
  // The PDS for the second row is a loopback http server, which is accepted; only the http issuer
  // its metadata names is refused.
  FakeResourceServer insecure_issuer("http://auth.example.com");
  const Row rows[] = {
      {"PDS over http", "http://pds.example.com", "resolver error: insecure URL: http://pds.example.com/"},
      {"authorization server over http", insecure_issuer.url(),
       "resolver error: insecure URL: http://auth.example.com"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Handles h0 and h1 come from the row index.
    auto account = world_.add_account({std::string("h") + std::to_string(&row - rows) + ".pellarin.test",
                                       HandleMethod::DnsTxt, DidMethod::Plc, "", row.pds});
    auto run = log_in_as(account.handle);
    ASSERT_FALSE(run.session);
    EXPECT_EQ(run.session.error().text(), row.error);
  }
  // Both logins fail during resolution, before any request reaches auth_.
  EXPECT_TRUE(auth_.server().requests().empty());
}

TEST_F(OAuthClientTest, ResolutionFailuresAreIdentityErrors) {
  // No account exists under this handle, so its well-known lookup fails; the next input fails as a
  // handle before any lookup.
  auto run = log_in_as("nobody.pellarin.test");
  ASSERT_FALSE(run.session);
  EXPECT_EQ(run.session.error().text(), "identity error: invalid well-known atproto-did content");
  run = log_in_as("not a handle");
  ASSERT_FALSE(run.session);
  EXPECT_THAT(run.session.error().text(), StartsWith("identity error: error in `not a handle`: "));
}

// Finishing reads the pending authorization back from the store.
class FinishTest : public OAuthClientTest {
 protected:
  // Each finish uses a new base client that shares only the store file with earlier clients.
  rt::Result<OAuthSessionRecord> finish(CallbackParameters parameters) {
    auto client = base_client();
    return run_task(finish_oauth_authorization(client, std::move(parameters)));
  }
};

TEST_F(FinishTest, ThePendingAuthorizationMustBeThere) {
  auto client = base_client();
  OAuthSessionRecord other;
  other.dpop_key = Jwk{"EC", "P-256", "x", "y", "d"};
  // A session record under a pending-authorization key: state "session" finds the entry but of the
  // wrong kind, hence "invalid store".
  ASSERT_TRUE(client->store()->write("authreq_session", other));
  struct Row {
    std::string state;
    std::string error;
  };
  const Row rows[] = {
      {"", "missing state parameter in callback"},
      {"unknown", "not found"},
      {"session", "invalid store"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    CallbackParameters parameters{row.state, "code", auth_.issuer()};
    auto session = finish(std::move(parameters));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().text(), row.error);
  }
  // Once the store file is no longer JSON, the lookup reports "not found" instead of a parse
  // error.
  oauth_test::write_file(store_path_, "not json");
  CallbackParameters parameters{"session", "code", auth_.issuer()};
  EXPECT_EQ(finish(std::move(parameters)).error().text(), "not found");
  // No case reached the authorization server.
  EXPECT_TRUE(auth_.server().requests().empty());
}

// Refreshing a logged-in session.
class RefreshTest : public OAuthClientTest {
 protected:
  // The "later" entry lets the refresh tests check that a refresh rewrites only its own entry and
  // keeps the rest of the file.
  void SetUp() override {
    OAuthClientTest::SetUp();
    auto run = log_in_as("alice.pellarin.test");
    ASSERT_TRUE(run.session) << run.session.error().text();
    session_ = *run.session;
    client_metadata_ = run.client->metadata();
    key_ = alice_.did + "_" + session_.session_id;
    // Something another run saved after this login.
    ASSERT_TRUE(base_client()->store()->write("later", session_));
    // Cleared so that each test counts only the refresh's requests.
    auth_.server().clear_requests();
  }

  rt::Result<OAuthSessionRecord> refresh(OAuthSessionRecord current) {
    // Built from the login's metadata, so the refresh sends the same client id the tokens were
    // issued to.
    auto client = new_loopback_oauth_client(*base_client(), client_metadata_);
    return run_task(refresh_oauth_session_record(client, std::move(current)));
  }

  // Overwrites the stored session under its key.
  void save(const OAuthSessionRecord& saved) { ASSERT_TRUE(base_client()->store()->write(key_, saved)); }

  std::vector<std::string> store_keys() {
    std::vector<std::string> keys;
    const Json store = store_json();
    for (const auto& [key, value] : store.items()) keys.push_back(key);
    return keys;
  }

  OAuthSessionRecord session_;
  ClientMetadata client_metadata_;
  std::string key_;
};

TEST_F(RefreshTest, ASavedSessionThatLastsIsTakenWithoutARequest) {
  OAuthSessionRecord renewed_elsewhere = session_;
  renewed_elsewhere.access_token = "renewed-by-another-run";
  save(renewed_elsewhere);
  const std::string before = oauth_test::read_file(store_path_);

  // session_ is passed in, but the stored record, still fresh, wins: its access token comes back,
  // no request is made and the file is unchanged byte for byte.
  auto refreshed = refresh(session_);
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_EQ(refreshed->access_token, "renewed-by-another-run");
  EXPECT_TRUE(auth_.server().requests().empty());
  EXPECT_EQ(oauth_test::read_file(store_path_), before);
}

TEST_F(RefreshTest, AnExpiringSessionIsRenewedAndRewrittenInPlace) {
  OAuthSessionRecord expiring = session_;
  // 30 s ahead is inside the 60 s margin, so this record must be renewed.
  expiring.expires_at = datetime_from_utc(current_utc_time() + 30s).text();
  save(expiring);
  const auto keys = store_keys();
  auth_.rotate_nonce();  // the saved nonce is stale: one more round

  OAuthSessionRecord current = session_;
  // The PDS nonce of the passed record is carried into the result, while the authorization server
  // nonce comes from the new round.
  current.dpop_host_nonce = "pds-nonce";
  auto refreshed = refresh(current);
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_NE(refreshed->access_token, session_.access_token);
  EXPECT_NE(refreshed->refresh_token, session_.refresh_token);
  EXPECT_TRUE(auth_.access_token(refreshed->access_token));
  EXPECT_TRUE(is_fresh_enough(*refreshed, std::chrono::system_clock::now() + 3000s));
  EXPECT_EQ(refreshed->dpop_authserver_nonce, "as-nonce-2");
  EXPECT_EQ(refreshed->dpop_host_nonce, "pds-nonce");
  EXPECT_EQ(auth_.granted("refresh_token"), 1);

  const auto requests = auth_.server().requests();
  ASSERT_EQ(requests.size(), 3u);  // metadata, then the token request twice (nonce)
  EXPECT_EQ(requests[0].path, "/.well-known/oauth-authorization-server");
  const auto form = pellarin::fakes::parse_form(requests[2].body);
  // client_id, grant_type, refresh_token and scope.
  ASSERT_EQ(form.size(), 4u);
  EXPECT_EQ(form[1], (Pair("grant_type", "refresh_token")));
  EXPECT_EQ(form[2], (Pair("refresh_token", *session_.refresh_token)));
  EXPECT_EQ(form[3], (Pair("scope", "atproto transition:generic")));

  // Same keys in the same order: the entry is rewritten in place, not appended.
  EXPECT_EQ(store_keys(), keys);
  auto saved = base_client()->store()->read(key_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, StoreEntry(*refreshed));
}

// The real client, except that a token answer carries the member it is
// given (`expires_in` unless named), its value written exactly as given.
class TokenLifetimeRewriter final : public HttpTransport {
 public:
  TokenLifetimeRewriter(std::shared_ptr<HttpTransport> inner, std::string expires_in,
                        std::string member = "expires_in")
      : inner_(std::move(inner)), expires_in_(std::move(expires_in)), member_(std::move(member)) {}

  asio::awaitable<HttpResult> send(HttpRequest request) override {
    // Decided before the request is moved into the inner transport.
    const bool token_request = request.url.ends_with("/oauth/token");
    auto result = co_await inner_->send(std::move(request));
    // Only successful token answers are rewritten; errors pass through unchanged.
    if (token_request && result && result->status == 200) {
      Json answer = Json::parse(result->body);
      // Erased first so that the appended member is the only one of its name.
      answer.erase(member_);
      std::string body = answer.dump();
      // Spliced into the raw text just before the closing brace, so values such as 1e999 or
      // 18446744073709551615 reach the client exactly as written, without going through a JSON
      // value.
      body.insert(body.size() - 1, ",\"" + member_ + "\":" + expires_in_);
      result->body = std::move(body);
    }
    co_return result;
  }

 private:
  std::shared_ptr<HttpTransport> inner_;
  std::string expires_in_;
  std::string member_;
};

TEST_F(RefreshTest, ANumberBeyondADoublesRangeFailsTheRefresh) {
  OAuthSessionRecord expired = session_;
  expired.expires_at = "2001-01-01T00:00:00.000000Z";
  save(expired);
  auto base = base_client();
  // The rewriter is the transport; store and resolver come from the base client, so the stored
  // expired record is what gets refreshed.
  auto client = std::make_shared<OAuthClient>(
      base->store(), base->resolver(), std::make_shared<TokenLifetimeRewriter>(base->http(), "1e999"),
      client_metadata_);
  auto refreshed = run_task(refresh_oauth_session_record(client, expired));
  ASSERT_FALSE(refreshed);
  EXPECT_NE(refreshed.error().text().find("number overflow"), std::string::npos) << refreshed.error().text();
}

TEST_F(RefreshTest, AnUnsupportedTokenTypeIsNamedInTheFailure) {
  OAuthSessionRecord expired = session_;
  expired.expires_at = "2001-01-01T00:00:00.000000Z";
  save(expired);
  auto base = base_client();
  auto client = std::make_shared<OAuthClient>(
      base->store(), base->resolver(), std::make_shared<TokenLifetimeRewriter>(base->http(), "\"MAC\"", "token_type"),
      client_metadata_);
  auto refreshed = run_task(refresh_oauth_session_record(client, expired));
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(refreshed.error().text().ends_with("unsupported token type: MAC")) << refreshed.error().text();
}

TEST_F(RefreshTest, ALifetimeThatIsNoWholeNumberOfSecondsUpToTenYearsRecordsNoExpiry) {
  using std::chrono::seconds;
  // std::chrono::years is 365.2425 days, so ten years is 315569520 s, the largest lifetime that is
  // recorded.
  const seconds ten_years = std::chrono::duration_cast<seconds>(std::chrono::years(10));
  struct Row {
    std::string expires_in;
    std::optional<seconds> lifetime;  // none: no expiry recorded
  };
  const Row rows[] = {
      {"3600", 3600s},
      {"3600.0", 3600s},
      {"0", 0s},
      {std::to_string(ten_years.count()), ten_years},
      {std::to_string(ten_years.count() + 1), std::nullopt},
      {"9223372036854775807", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1e300", std::nullopt},
      {"-1", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"-1e300", std::nullopt},
      {"3599.5", std::nullopt},
  };
  OAuthSessionRecord current = session_;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expires_in);
    // Reset to the past each time, so every row makes a real refresh request.
    current.expires_at = "2001-01-01T00:00:00.000000Z";
    save(current);
    auto base = base_client();
    auto client = std::make_shared<OAuthClient>(
        base->store(), base->resolver(), std::make_shared<TokenLifetimeRewriter>(base->http(), row.expires_in),
        client_metadata_);
    const auto before = std::chrono::system_clock::now();
    auto refreshed = run_task(refresh_oauth_session_record(client, current));
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(refreshed) << refreshed.error().text();
    EXPECT_EQ(base->store()->read(key_), StoreEntry(*refreshed));
    if (row.lifetime) {
      // Fresh until 60 seconds before the expiry, which lies between
      // before + lifetime and after + lifetime.
      EXPECT_TRUE(is_fresh_enough(*refreshed, before + *row.lifetime - 61s));
      EXPECT_FALSE(is_fresh_enough(*refreshed, after + *row.lifetime - 59s));
    } else {
      EXPECT_EQ(refreshed->expires_at, std::nullopt);
    }
    current = *refreshed;  // its refresh token is the one the server knows now
  }
}

// The blocks run in order and depend on each other: the first refresh uses up the refresh token
// that the second block reuses.
TEST_F(RefreshTest, RefreshFailures) {
  OAuthSessionRecord expired = session_;
  expired.expires_at = "2001-01-01T00:00:00.000000Z";
  {
    SCOPED_TRACE("no scope recorded: the field is left out");
    OAuthSessionRecord no_scope = expired;
    no_scope.scope = std::nullopt;
    save(no_scope);
    // session_ itself is fresh, but the stored record is expired, so the refresh goes ahead.
    ASSERT_TRUE(refresh(session_));
    const auto requests = auth_.server().requests();
    // With no scope recorded, only client_id, grant_type and refresh_token remain.
    EXPECT_EQ(pellarin::fakes::parse_form(requests.back().body).size(), 3u);
  }
  {
    SCOPED_TRACE("a refresh token the server no longer knows");
    save(expired);  // its refresh token was used by the refresh above
    auto refreshed = refresh(session_);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().text(), "http status: 400 Bad Request: invalid_grant: unknown or used refresh token");
  }
  {
    SCOPED_TRACE("no refresh token");
    OAuthSessionRecord without = expired;
    without.refresh_token = std::nullopt;
    save(without);
    EXPECT_EQ(refresh(session_).error().text(), "no refresh token available");
  }
  {
    SCOPED_TRACE("no saved session");
    OAuthSessionRecord unknown = session_;
    unknown.session_id = "unknown";
    // No entry exists under DID, underscore and "unknown".
    EXPECT_EQ(refresh(unknown).error().text(), "not found");
  }
  {
    SCOPED_TRACE("an entry of another kind");
    OAuthStateRecord pending;
    pending.dpop_key = session_.dpop_key;
    // A pending-authorization record under the session's key is rejected as no session.
    ASSERT_TRUE(base_client()->store()->write(key_, pending));
    EXPECT_EQ(refresh(session_).error().text(), "session does not exist");
  }
}

}  // namespace
}  // namespace atproto::oauth
