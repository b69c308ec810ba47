// The app-password session: the login request and its error texts, the
// Bearer token, and the refresh-once rules, over a scripted transport; then
// the same session with the real HTTP client against the fake PDS.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atproto/app_password_session.hpp"
#include "atproto/decode_budget.hpp"
#include "atproto/repo.hpp"
#include "pds.hpp"
#include "run_task.hpp"
#include "scripted_http.hpp"
#include "support/tiny_values.hpp"

namespace {

using atproto::AppPasswordSession;
using atproto::AuthToken;
using atproto::LoginError;
using atproto::XrpcOutcome;
using pellarin::fakes::http_response;
using pellarin::fakes::HttpScript;
using pellarin::fakes::no_answer;
using pellarin::fakes::run_task;
using pellarin::fakes::ScriptedHttp;

// Many kinds of refused or malformed login all report this one text, as the refusal table shows.
const std::string no_auth = "No authentication provided, but endpoint requires auth";
// session_1 answers the login and session_2 a refresh, so each request's tokens show which answer
// they came from.
const std::string session_1 =
    R"({"accessJwt":"access-1","refreshJwt":"refresh-1","handle":"alice.pellarin.test","did":"did:plc:alice","active":true})";
const std::string session_2 = R"({"accessJwt":"access-2","refreshJwt":"refresh-2","handle":"alice.pellarin.test","did":"did:plc:alice"})";
const std::string empty_listing = R"({"records":[]})";

// The session talks only to the scripted transport, whose answers the test queues and whose sent
// requests it inspects; without an endpoint it keeps the default service URL.
AppPasswordSession new_session(std::shared_ptr<HttpScript> script, std::optional<std::string> endpoint) {
  AppPasswordSession session(std::make_unique<ScriptedHttp>(std::move(script)), "https://default.example");
  if (endpoint) session.set_endpoint(*endpoint);
  return session;
}

// Builds a session for the endpoint and logs in; the result is either the logged-in session or a
// LoginError.
asio::awaitable<std::expected<AppPasswordSession, LoginError>> log_in(std::shared_ptr<HttpScript> script,
                                                                      std::string endpoint, std::string identifier,
                                                                      std::string password) {
  std::optional<std::string> no_id;
  co_return co_await atproto::log_in_with_app_password(new_session(std::move(script), endpoint),
                                                       std::move(identifier), std::move(password), std::move(no_id));
}

// A listing of one collection in one repo; the URL in the no-login test shows the query with
// collection before repo.
asio::awaitable<XrpcOutcome> list(AppPasswordSession* session) {
  atproto::ListRecordsParams params(*atproto::AtIdentifier::parse("alice.pellarin.test"),
                                    *atproto::Nsid::parse("vell.tarvo.sshKey"));
  co_return co_await atproto::send_xrpc_request(*session, atproto::list_records_request(params));
}

// A logged-in session's listing call; the script holds the answers after
// the login's.
struct Scenario {
  // Shared with the transport, so the test still sees queued answers and sent requests after the
  // session owns its transport.
  std::shared_ptr<HttpScript> script = std::make_shared<HttpScript>();
  std::optional<AppPasswordSession> session;
  // Starts as an error, so a run that stops early never reads as success.
  XrpcOutcome outcome = std::unexpected(atproto::XrpcCallError::invalid_request("not run"));

  // The login answer is queued first so that the given answers serve the listing and any refresh
  // it triggers; a failed ASSERT returns only from run, leaving outcome at "not run".
  void run(std::vector<atproto::HttpResult> answers) {
    script->answers.push_back(http_response(200, session_1));
    for (auto& answer : answers) script->answers.push_back(std::move(answer));
    auto logged_in = run_task(log_in(script, "https://pds.example/", "alice.pellarin.test", "pw"));
    ASSERT_TRUE(logged_in) << to_error(logged_in.error()).text();
    session.emplace(std::move(*logged_in));
    // With the login's request dropped, sent holds only what the listing caused, a refresh
    // included.
    script->sent.erase(script->sent.begin());  // the login's request
    outcome = run_task(list(&*session));
  }

  // One value per sent request: its Authorization header, or "(none)"; if the header repeats, the
  // last one wins.
  std::vector<std::string> authorizations() const {
    std::vector<std::string> found;
    for (const auto& request : script->sent) {
      std::string value = "(none)";
      for (const auto& [name, header] : request.headers) {
        if (name == "Authorization") value = header;
      }
      found.push_back(value);
    }
    return found;
  }

  // The text the listing would report.
  std::string text() const {
    // A failed call gives its error text; a received answer must also decode as a listing to count
    // as "listed".
    if (!outcome) return to_error(outcome.error()).text();
    auto decoded = atproto::decode_list_records_response(*outcome);
    return decoded ? "listed" : to_error(decoded.error()).text();
  }
};

// Trailing slashes on the endpoint are stripped, the identifier is sent as given with its @ and
// capitals, and the password is JSON-escaped: quote and backslash get backslashes while the UTF-8
// bytes stay raw.
TEST(AppPasswordLogin, SendsCreateSessionExactlyAndKeepsTheTokens) {
  auto script = std::make_shared<HttpScript>();
  script->answers.push_back(http_response(200, session_1));
  auto session = run_task(log_in(script, "https://pds.example///", "@Alice.Pellarin.Test", "pa ss\"w\xc3\xb6rd\\"));
  ASSERT_TRUE(session) << to_error(session.error()).text();

  ASSERT_EQ(script->sent.size(), 1u);
  const auto& sent = script->sent[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://pds.example/xrpc/com.atproto.server.createSession");
  EXPECT_EQ(sent.headers, (atproto::HttpHeaders{{"Content-Type", "application/json"}}));
  EXPECT_EQ(sent.body, R"({"identifier":"@Alice.Pellarin.Test","password":"pa ss\"w)" "\xc3\xb6" R"(rd\\"})");

  EXPECT_EQ(session->endpoint(), "https://pds.example");
  EXPECT_EQ(session_token(*session), AuthToken::bearer("access-1"));
  EXPECT_EQ(session_account_did(*session), *atproto::Did::parse("did:plc:alice"));
  // The stored session's id is "session", here and after a refresh.
  auto stored = session->current_session();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->session_id, "session");
  EXPECT_EQ(stored->refresh_token, "refresh-1");
  EXPECT_EQ(stored->handle, "alice.pellarin.test");
}

// A refusal or malformed success becomes the same auth error, naming the reading bound when one
// was hit; a WWW-Authenticate challenge shows its control byte escaped, other statuses give the
// status line, and no answer gives "transport error". Exactly one request is sent each time.
TEST(AppPasswordLogin, EveryRefusalShowsTheLoginErrorText) {
  struct Row {
    std::string name;
    atproto::HttpResult answer;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"wrong password",
       http_response(401, R"({"error":"AuthenticationRequired","message":"Invalid identifier or password"})"),
       "auth error: " + no_auth},
      {"401 naming ExpiredToken", http_response(401, R"({"error":"ExpiredToken"})"), "auth error: " + no_auth},
      {"401 body that is no JSON", http_response(401, "nope"), "auth error: " + no_auth},
      {"taken down", http_response(400, R"({"error":"AccountTakedown","message":"Account has been taken down"})"),
       "auth error: " + no_auth},
      {"second factor", http_response(401, R"({"error":"AuthFactorTokenRequired"})"), "auth error: " + no_auth},
      {"success that is no session", http_response(200, R"({"accessJwt":"a"})"), "auth error: " + no_auth},
      // Past a reading bound the answer is no session either, and the bound is named.
      {"success of 8 MiB of [", http_response(200, std::string(atproto::max_answer_body_size, '[')),
       "auth error: " + no_auth + ": nesting deeper than 128 levels"},
      {"success of tiny values", http_response(200, pellarin::test_support::filled_json("[", "0", "]")),
       "auth error: " + no_auth + ": " + atproto::DecodeBudget::refusal()},
      {"success of one long number",
       http_response(200, R"({"x":1)" + std::string(atproto::max_answer_body_size - 8, '0') + "}"),
       "auth error: " + no_auth + ": " + atproto::DecodeBudget::token_refusal()},
      {"success with a DID that is none",
       http_response(200, R"({"accessJwt":"a","refreshJwt":"r","handle":"h","did":"alice"})"), "auth error: " + no_auth},
      {"challenge", http_response(401, "", {{"WWW-Authenticate", "Basic realm=\"pds\"\x01"}}),
       R"(auth error: Authentication error: "Basic realm=\"pds\"\x1")"},
      {"other status", http_response(503, "down"), "HTTP 503 Service Unavailable"},
      {"no answer", no_answer(), "transport error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto script = std::make_shared<HttpScript>();
    script->answers.push_back(row.answer);
    auto session = run_task(log_in(script, "https://pds.example", "alice.pellarin.test", "pw"));
    ASSERT_FALSE(session);
    EXPECT_EQ(to_error(session.error()).text(), row.text);
    EXPECT_EQ(script->sent.size(), 1u);
  }

  // An endpoint without a scheme fails before anything is sent.
  auto script = std::make_shared<HttpScript>();
  auto session = run_task(log_in(script, "pds.example", "alice.pellarin.test", "pw"));
  ASSERT_FALSE(session);
  EXPECT_EQ(to_error(session.error()).text(), "invalid request: relative URL without a base");
  EXPECT_TRUE(script->sent.empty());
}

// Only a 401 ExpiredToken without a challenge header leads to one refresh with the refresh token
// and one resend with the new access token, as in "Bearer access-1", "Bearer refresh-1", "Bearer
// access-2"; a second expiry, other 401 errors, a 400, no answer and any failed refresh end the
// call.
TEST(AppPasswordSessionCall, OnlyA401ExpiredTokenIsRefreshedAndOnlyOnce) {
  const std::string expired = R"({"error":"ExpiredToken","message":"Token has expired"})";
  struct Row {
    std::string name;
    std::vector<atproto::HttpResult> answers;
    std::vector<std::string> authorizations;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"expired, renewed, listed",
       {http_response(401, expired), http_response(200, session_2), http_response(200, empty_listing)},
       {"Bearer access-1", "Bearer refresh-1", "Bearer access-2"},
       "listed"},
      {"expired again after the renewal is final",
       {http_response(401, expired), http_response(200, session_2), http_response(401, expired)},
       {"Bearer access-1", "Bearer refresh-1", "Bearer access-2"},
       "Authentication error: Access token expired: Access token expired"},
      {"InvalidToken is final",
       {http_response(401, R"({"error":"InvalidToken"})")},
       {"Bearer access-1"},
       "Authentication error: Invalid access token: Invalid access token"},
      {"a challenge is final even with ExpiredToken in the body",
       {http_response(401, expired, {{"WWW-Authenticate", "Bearer error=\"invalid_token\""}})},
       {"Bearer access-1"},
       R"(auth error: Authentication error: "Bearer error=\"invalid_token\"")"},
      {"400 ExpiredToken is the method's error",
       {http_response(400, R"({"error":"ExpiredToken"})")},
       {"Bearer access-1"},
       R"(XRPC error: Object({"error": String("ExpiredToken")}))"},
      {"no answer is final", {no_answer()}, {"Bearer access-1"},
       "transport error: error sending request for url (https://pds.example/): Couldn't connect to server"},
      {"refresh refused with 400", {http_response(401, expired), http_response(400, R"({"error":"ExpiredToken"})")},
       {"Bearer access-1", "Bearer refresh-1"}, "auth error: Token refresh failed"},
      {"refresh refused with 401", {http_response(401, expired), http_response(401, R"({"error":"InvalidToken"})")},
       {"Bearer access-1", "Bearer refresh-1"}, "auth error: Token refresh failed"},
      {"refresh answer that is no session", {http_response(401, expired), http_response(200, "{}")},
       {"Bearer access-1", "Bearer refresh-1"}, "auth error: Token refresh failed"},
      {"refresh answered 502", {http_response(401, expired), http_response(502, "upstream")},
       {"Bearer access-1", "Bearer refresh-1"}, "HTTP 502 Bad Gateway: HTTP 502 Bad Gateway:\nupstream"},
      {"refresh without answer", {http_response(401, expired), no_answer()},
       {"Bearer access-1", "Bearer refresh-1"},
       "transport error: error sending request for url (https://pds.example/): Couldn't connect to server"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Scenario scenario;
    scenario.run(row.answers);
    EXPECT_EQ(scenario.authorizations(), row.authorizations);
    EXPECT_EQ(scenario.text(), row.text);
  }
}

// The refresh POSTs to refreshSession with the refresh token, an empty Content-Type and no body;
// the resend goes to the first URL, and the stored tokens become the refreshed ones.
TEST(AppPasswordSessionCall, TheRefreshHasNoBodyAndItsTokensReplaceTheStoredOnes) {
  Scenario scenario;
  scenario.run({http_response(401, R"({"error":"ExpiredToken"})"), http_response(200, session_2), http_response(200, empty_listing)});
  ASSERT_EQ(scenario.script->sent.size(), 3u);
  const auto& refresh = scenario.script->sent[1];
  EXPECT_EQ(refresh.method, "POST");
  EXPECT_EQ(refresh.url, "https://pds.example/xrpc/com.atproto.server.refreshSession");
  EXPECT_EQ(refresh.headers, (atproto::HttpHeaders{{"Authorization", "Bearer refresh-1"}, {"Content-Type", ""}}));
  EXPECT_EQ(refresh.body, "");
  EXPECT_EQ(scenario.script->sent[2].url, scenario.script->sent[0].url);

  auto stored = scenario.session->current_session();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "access-2");
  EXPECT_EQ(stored->refresh_token, "refresh-2");
  EXPECT_EQ(stored->session_id, "session");
}

// Without a login the request carries no headers and a 401 ExpiredToken is not refreshed, so only
// one request is sent.
TEST(AppPasswordSessionCall, WithoutLoginCallsCarryNoTokenAndCannotBeRefreshed) {
  auto script = std::make_shared<HttpScript>();
  script->answers.push_back(http_response(401, R"({"error":"ExpiredToken"})"));
  AppPasswordSession session = new_session(script, "https://pds.example/");
  EXPECT_EQ(session_token(session), std::nullopt);
  EXPECT_EQ(session_account_did(session), std::nullopt);

  auto outcome = run_task(list(&session));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(to_error(outcome.error()).text(), "auth error: " + no_auth);
  ASSERT_EQ(script->sent.size(), 1u);
  EXPECT_EQ(script->sent[0].url,
            "https://pds.example/xrpc/com.atproto.repo.listRecords?collection=vell.tarvo.sshKey&repo=alice.pellarin.test");
  EXPECT_TRUE(script->sent[0].headers.empty());

  // Until an endpoint is set the calls go to the default service.
  EXPECT_EQ(new_session(script, std::nullopt).endpoint(), "https://default.example");
}

// The real HTTP client and the fake PDS: what a PDS receives, and that it
// takes the renewal request (no body, no Content-Type).
TEST(AppPasswordSessionAgainstFakePds, LogsInRefreshesOnceAndResends) {
  pellarin::fakes::FakePds pds;
  pds.add_account({"did:plc:alice", "alice.pellarin.test", "app-pass"});
  pds.add_key("alice.pellarin.test", "laptop", "ssh-ed25519 AAAA laptop\n");
  // The first listing is answered with an expired token, forcing exactly one refresh.
  pds.answer_next("com.atproto.repo.listRecords", pellarin::fakes::FakePds::expired_token_answer());

  // Each step's failure gets its own prefix, so a mismatch shows where the run stopped.
  auto scenario = [](std::string url) -> asio::awaitable<std::string> {
    AppPasswordSession fresh(std::make_unique<atproto::HttpClient>(), "https://default.example");
    fresh.set_endpoint(url + "/");
    std::optional<std::string> no_id;
    auto session = co_await atproto::log_in_with_app_password(std::move(fresh), "Alice.Pellarin.Test", "app-pass",
                                                              std::move(no_id));
    if (!session) co_return "login: " + to_error(session.error()).text();
    XrpcOutcome outcome = co_await list(&*session);
    if (!outcome) co_return "call: " + to_error(outcome.error()).text();
    auto listing = atproto::decode_list_records_response(*outcome);
    if (!listing) co_return "answer: " + to_error(listing.error()).text();
    co_return "records: " + std::to_string(listing->records.size());
  };
  // The one key added above is listed after the refresh.
  EXPECT_EQ(run_task(scenario(pds.url())), "records: 1");

  auto create = pds.requests_of("com.atproto.server.createSession");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].header("Content-Type"), "application/json");
  EXPECT_EQ(create[0].header("Authorization"), std::nullopt);

  auto refresh = pds.requests_of("com.atproto.server.refreshSession");
  ASSERT_EQ(refresh.size(), 1u);
  // Though the scripted test records an empty Content-Type entry, the PDS receives no Content-Type
  // header at all.
  EXPECT_EQ(refresh[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(refresh[0].body, "");
  EXPECT_TRUE(refresh[0].header("Authorization").value_or("").starts_with("Bearer refresh-"));

  auto listings = pds.requests_of("com.atproto.repo.listRecords");
  ASSERT_EQ(listings.size(), 2u);
  // The resent listing carries a different token from the expired first one.
  EXPECT_NE(listings[0].header("Authorization"), listings[1].header("Authorization"));
  EXPECT_EQ(listings[1].query, "collection=vell.tarvo.sshKey&repo=alice.pellarin.test");
}

}  // namespace
