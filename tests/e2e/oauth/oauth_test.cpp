// `get --oauth` and `put --oauth` end to end: the pellarin-test program against the fake world,
// whose PDS is served by the fake authorization server, with
// pellarin-fake-browser as BROWSER. The program's callback server always
// listens on 127.0.0.1:4000.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "atproto/oauth/records.hpp"
#include "e2e/e2e_fixture.hpp"

namespace {

using e2e::read_file;
using pellarin::fakes::DidMethod;
using pellarin::fakes::FakeAccount;
using pellarin::fakes::FakeWorld;
using pellarin::fakes::HandleMethod;
using pellarin::test_support::ProcessResult;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const std::string list_records = "com.atproto.repo.listRecords";
const std::string logged_in = "callback 200 text/plain; charset=utf-8|Logged in!";
const std::string listening = "Listening on 127.0.0.1:4000\n";
const std::string visit = "To authenticate with your PDS, visit:\n";

std::vector<std::string> names_of(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

class OAuthTest : public e2e::FakeWorldTest {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "oauth-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    store_ = dir_ / "new" / "folder" / "store.json";

    FakeWorldTest::SetUp();
    alice_ = world_.add_account({"alice.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", ""});
    world_.pds().add_key("alice.pellarin.test", "laptop", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA laptop",
                         std::vector<std::string>{"work"});
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // pellarin-test with the arguments, the fake browser in BROWSER and its
  // log in the test's folder.
  ProcessResult run(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
    environment.insert(environment.begin(), {std::string("BROWSER=") + PELLARIN_FAKE_BROWSER,
                                             "PELLARIN_FAKE_BROWSER_LOG=" + browser_log().string()});
    return FakeWorldTest::run(std::move(arguments), std::move(environment));
  }

  ProcessResult get_oauth(std::vector<std::string> environment = {}, std::vector<std::string> more = {}) {
    // --store belongs to the top-level command, before the subcommand.
    std::vector<std::string> arguments{"--store", store_.string(), "get", "-a", "alice.pellarin.test", "--oauth"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return run(std::move(arguments), std::move(environment));
  }

  fs::path browser_log() const { return dir_ / "browser.log"; }

  // The browser runs on its own and may finish after the program; its log
  // appears whole once it is done.
  std::vector<std::string> browser_lines() {
    for (int i = 0; i < 600 && !fs::exists(browser_log()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> lines;
    std::istringstream in(read_file(browser_log()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The authorization address the program printed, from its output.
  static std::string printed_address(const std::string& out) {
    const auto start = out.find(visit);
    if (start == std::string::npos) return "";
    const auto begin = start + visit.size();
    return out.substr(begin, out.find('\n', begin) - begin);
  }

  std::string alice_listing() const {
    return "Keys for @alice.pellarin.test\n"
           "name: laptop\n"
           "tags:  work\n"
           "key:  ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA laptop\n";
  }

  Json store_json() const { return Json::parse(read_file(store_)); }

  FakeAccount alice_;
  fs::path dir_;
  fs::path store_;
};

TEST_F(OAuthTest, GetLogsInThroughTheBrowserAndListsWithDpopBoundCalls) {
  auto run = get_oauth();
  const std::string address = printed_address(run.out);
  const std::string issuer = world_.auth().issuer();
  EXPECT_EQ(address, issuer +
                         "/oauth/authorize?client_id=http%3A%2F%2Flocalhost%2F%3Fredirect_uri%3Dhttp%253A%252F%252F"
                         "127.0.0.1%253A4000%252Foauth%252Fcallback%26scope%3Datproto%2Btransition%253Ageneric"
                         "&request_uri=urn%3Aietf%3Aparams%3Aoauth%3Arequest_uri%3Areq-1");
  EXPECT_EQ(run.out, listening + visit + address + "\n\n" + alice_listing());
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_THAT(browser_lines(), ElementsAre(StartsWith("authorize 302 "), logged_in, "done"));

  // The listing went out with the DPoP token, and once more with the PDS's
  // nonce when it asked for one.
  auto calls = world_.pds().requests_of(list_records);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(world_.pds_oauth().nonce_refusals(), 1);
  for (const auto& call : calls) {
    EXPECT_THAT(call.header("Authorization").value_or(""), StartsWith("DPoP at-"));
    EXPECT_TRUE(call.header("DPoP"));
  }
  EXPECT_EQ(calls[1].param("repo"), "alice.pellarin.test");
}

TEST_F(OAuthTest, PutStoresTheKeyInTheLoggedInAccountsRepository) {
  const fs::path key = dir_ / "desk.pub";
  const std::string key_text = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g desk\n";
  std::ofstream(key) << key_text;
  // A password on the command line is not used on this road.
  auto run = this->run({"--store", store_.string(), "put", "-a", "alice.pellarin.test", "--oauth", "-p", "unused",
                        "-n", "desk", "-k", key.string(), "-t", "home"});
  EXPECT_EQ(run.out, listening + visit + printed_address(run.out) + "\n\n" + e2e::success_label +
                         ": Created SSH Key Record\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_THAT(browser_lines(), ElementsAre(StartsWith("authorize 302 "), logged_in, "done"));

  // Created in the repository of the account that logged in (its DID), with
  // a DPoP-bound token, after one nonce round.
  auto calls = world_.pds().requests_of("com.atproto.repo.createRecord");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(world_.pds_oauth().nonce_refusals(), 1);
  EXPECT_THAT(calls[1].header("Authorization").value_or(""), StartsWith("DPoP at-"));
  EXPECT_EQ(Json::parse(calls[1].body)["repo"], alice_.did);
  EXPECT_TRUE(world_.pds().requests_of("com.atproto.server.createSession").empty());
  auto keys = world_.pds().records("alice.pellarin.test", "vell.tarvo.sshKey");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].value["name"], "desk");
  EXPECT_EQ(keys[1].value["keyString"], key_text);
  EXPECT_EQ(keys[1].value["tags"], Json({"home"}));
}

TEST_F(OAuthTest, TheStoreHoldsThePendingAuthorizationThenTheSessionInTheirWrittenForm) {
  auto run = get_oauth();
  ASSERT_EQ(run.err, "");

  const std::string text = read_file(store_);
  const Json store = Json::parse(text);
  EXPECT_EQ(store.dump(2), text);  // two-space pretty form, no newline at the end
  ASSERT_EQ(store.size(), 2u);
  auto pending = store.begin();
  auto session = std::next(pending);
  ASSERT_THAT(pending.key(), StartsWith("authreq_"));
  EXPECT_THAT(names_of(pending.value()), ElementsAre("OAuthState"));
  EXPECT_THAT(names_of(pending.value()["OAuthState"]),
              ElementsAre("state", "authserver_url", "account_did", "scopes", "request_uri",
                          "authserver_token_endpoint", "authserver_revocation_endpoint", "pkce_verifier", "dpop_key",
                          "dpop_authserver_nonce"));
  const Json& state = pending.value()["OAuthState"];
  const std::string issuer = world_.auth().issuer();
  EXPECT_EQ(pending.key(), "authreq_" + state["state"].get<std::string>());
  EXPECT_EQ(state["authserver_url"], issuer);
  EXPECT_EQ(state["account_did"], alice_.did);
  EXPECT_EQ(state["scopes"], Json({"atproto", "transition:generic"}));
  EXPECT_EQ(state["request_uri"], "urn:ietf:params:oauth:request_uri:req-1");
  EXPECT_EQ(state["authserver_token_endpoint"], issuer + "/oauth/token");
  EXPECT_EQ(state["dpop_authserver_nonce"], world_.auth().current_nonce());
  EXPECT_THAT(names_of(state["dpop_key"]), ElementsAre("kty", "crv", "x", "y", "d"));

  ASSERT_THAT(names_of(session.value()), ElementsAre("OAuth"));
  const Json& oauth = session.value()["OAuth"];
  EXPECT_THAT(names_of(oauth), ElementsAre("account_did", "session_id", "host_url", "authserver_url",
                                           "authserver_token_endpoint", "authserver_revocation_endpoint", "scopes",
                                           "dpop_key", "dpop_authserver_nonce", "dpop_host_nonce", "iss", "sub",
                                           "aud", "scope", "refresh_token", "access_token", "token_type",
                                           "expires_at"));
  EXPECT_EQ(session.key(), alice_.did + "_" + oauth["session_id"].get<std::string>());
  EXPECT_EQ(oauth["host_url"], world_.pds_url() + "/");
  EXPECT_EQ(oauth["iss"], issuer);
  EXPECT_EQ(oauth["sub"], alice_.did);
  EXPECT_EQ(oauth["scope"], "atproto transition:generic");
  EXPECT_EQ(oauth["token_type"], "DPoP");
  EXPECT_EQ(oauth["dpop_key"], state["dpop_key"]);
  // The PDS nonce lives in memory only: the store is not rewritten for it.
  EXPECT_EQ(oauth["dpop_host_nonce"], "");

  // Private keys and tokens: the file and its new folders are the owner's.
  struct stat info {};
  ASSERT_EQ(::stat(store_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store_.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A second login appends its two entries after the first two.
  auto again = get_oauth();
  ASSERT_EQ(again.err, "");
  const Json grown = store_json();
  ASSERT_EQ(grown.size(), 4u);
  EXPECT_EQ(grown.begin().key(), pending.key());
  EXPECT_EQ(std::next(grown.begin()).key(), session.key());
  EXPECT_EQ(*std::next(grown.begin()), session.value());
}

TEST_F(OAuthTest, TheCallbackServerRefusesEverythingButTheCallback) {
  // -p without a value would prompt on the terminal; with --oauth it does not.
  auto run = get_oauth({"PELLARIN_FAKE_BROWSER_PROBE=1"}, {"-p"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, listening + visit + printed_address(run.out) + "\n\n" + alice_listing());
  EXPECT_THAT(browser_lines(),
              ElementsAre(StartsWith("authorize 302 "),
                          "without-iss 500 text/html; charset=utf-8|<h1>Internal Server Error</h1>"
                          "<p>An internal error has occurred on the server.</p>",
                          "post 404 |", "root 404 |", "trailing-slash 404 |", logged_in, "done"));
}

TEST_F(OAuthTest, LoginFailuresPrintTheLoginsTextAlone) {
  const std::string issuer = world_.auth().issuer();
  struct Row {
    const char* name;
    std::function<void(FakeWorld&)> arrange;
    std::vector<std::string> environment;
    std::optional<std::string> store_text;  // what the store file holds before the run
    bool pushed;                            // whether the authorization address was printed
    std::string line;
  };
  const Row rows[] = {
      {"another issuer in the callback",
       [](FakeWorld& world) { world.auth().set_callback_issuer("https://evil.example.com"); }, {}, std::nullopt,
       true, "issuer mismatch: expected " + issuer + ", got https://evil.example.com"},
      {"a callback for no pending login", [](FakeWorld&) {}, {"PELLARIN_FAKE_BROWSER_STATE=forged"}, std::nullopt,
       true, "not found"},
      {"no pushed authorization requests", [](FakeWorld& world) { world.auth().set_offers_par(false); }, {},
       std::nullopt, false, "not yet implemented: use of PAR is mandatory"},
      {"a store that is no object", [](FakeWorld&) {}, {}, "[]", false, "invalid store"},
      {"an empty store file", [](FakeWorld&) {}, {}, "", false,
       "serialization error: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_ / "new");
    fs::remove(browser_log());
    if (row.store_text) {
      fs::create_directories(store_.parent_path());
      std::ofstream(store_) << *row.store_text;
    }
    row.arrange(world_);
    auto run = get_oauth(row.environment);
    EXPECT_EQ(run.err, row.line + "\n");
    EXPECT_EQ(run.exit_status, 0);
    if (row.pushed) {
      EXPECT_EQ(run.out, listening + visit + printed_address(run.out) + "\n\n");
      // The browser was told it had logged in before the login failed.
      EXPECT_THAT(browser_lines(), ElementsAre(StartsWith("authorize 302 "), logged_in, "done"));
    } else {
      EXPECT_EQ(run.out, listening);
    }
    if (row.store_text) {
      EXPECT_EQ(read_file(store_), *row.store_text);  // never repaired
    }
    EXPECT_EQ(world_.auth().granted("authorization_code"), 0);
    world_.auth().set_callback_issuer(std::nullopt);
    world_.auth().set_offers_par(true);
  }
  EXPECT_TRUE(world_.pds().requests_of(list_records).empty());
}

TEST_F(OAuthTest, AnOccupiedPortFailsBeforeAnythingIsPrinted) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(4000);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "port 4000 is in use";
  ASSERT_EQ(::listen(fd, 1), 0);

  auto run = get_oauth();
  ::close(fd);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Could not start server: Address already in use (os error 98)\n");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(read_file(store_), "{}");  // the store was opened first
  EXPECT_TRUE(world_.auth().server().requests().empty());
}

// Out of descriptors, the server's event loop (4: none of its descriptors,
// 5: all but its timer's) or its listening socket (6) cannot be made: the
// login fails as for a port it cannot bind, never by a signal.
TEST_F(OAuthTest, NoDescriptorsForTheServerFailBeforeAnythingIsPrinted) {
#ifdef __SANITIZE_ADDRESS__
  // UndefinedBehaviorSanitizer checks a vtable through a pipe of its own, and
  // reports every object as invalid when it cannot make one.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  const fs::path key = dir_ / "desk.pub";
  e2e::write_file(key, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g desk\n");
  for (const rlim_t limit : {4, 5, 6}) {
    SCOPED_TRACE("open files at most " + std::to_string(limit));
    fs::remove(store_);
    pellarin::test_support::ProcessOptions options;
    options.program = PELLARIN_TEST_PROGRAM;
    options.argv = {"pellarin", "--store", store_.string(), "put", "-a", "alice.pellarin.test", "-o",
                    "-n",       "desk",    "-k",           key.string()};
    options.environment = pellarin::fakes::environment_without_proxies();
    options.environment->push_back(std::string("BROWSER=") + PELLARIN_FAKE_BROWSER);
    options.limits = {{RLIMIT_NOFILE, limit}};
    options.time_limit = std::chrono::seconds(20);
    auto run = pellarin::test_support::run_process(options);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Could not start server: Too many open files (os error 24)\n");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(read_file(store_), "{}");  // the store was opened first
  }
  EXPECT_TRUE(world_.auth().server().requests().empty());
}

TEST_F(OAuthTest, ARefusedTokenIsResentWithTheSavedOneWhileThatLasts) {
  // The PDS refuses the first token, but the saved session says it lasts an
  // hour: no refresh request; the call goes once more with the same token,
  // and that answer is final.
  world_.auth().expire_next_tokens(1);
  auto run = get_oauth();
  EXPECT_EQ(run.out, listening + visit + printed_address(run.out) + "\n\n");
  EXPECT_EQ(run.err, R"(auth error: Authentication error: "DPoP error=\"invalid_token\", )"
                    R"(error_description=\"\\"exp\\" claim timestamp check failed\"")" "\n");
  EXPECT_EQ(world_.auth().granted("refresh_token"), 0);
  EXPECT_EQ(world_.pds_oauth().token_refusals(), 2);
  auto calls = world_.pds().requests_of(list_records);
  ASSERT_EQ(calls.size(), 3u);  // the nonce round, the refused call, the resend
  EXPECT_EQ(calls[1].header("Authorization"), calls[2].header("Authorization"));
}

TEST_F(OAuthTest, ARefusedTokenThatExpiresWithinAMinuteIsRenewedAndSaved) {
  world_.auth().expire_next_tokens(1);
  world_.auth().set_token_lifetime(std::chrono::seconds(30));
  auto run = get_oauth();
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, listening + visit + printed_address(run.out) + "\n\n" + alice_listing());
  EXPECT_EQ(world_.auth().granted("refresh_token"), 1);

  auto calls = world_.pds().requests_of(list_records);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(calls[1].header("Authorization"), calls[2].header("Authorization"));
  // The session member was rewritten in place with the new tokens.
  const Json store = store_json();
  ASSERT_EQ(store.size(), 2u);
  const Json& oauth = std::next(store.begin()).value()["OAuth"];
  EXPECT_EQ("DPoP " + oauth["access_token"].get<std::string>(), calls[2].header("Authorization"));
  EXPECT_EQ(oauth["dpop_host_nonce"], world_.pds_oauth().nonce());  // saved with the refresh
}

}  // namespace
