// The OAuth session as a session kind: its calls through send_xrpc_request
// over a scripted transport, and the test that leads to a refresh.
#include "atproto/oauth/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "atproto/datetime.hpp"
#include "dpop_proof.hpp"
#include "run_task.hpp"
#include "scripted_http.hpp"
#include "temp_dir.hpp"

namespace atproto::oauth {
namespace {

using pellarin::fakes::http_response;
using pellarin::fakes::HttpScript;
using pellarin::fakes::run_task;
using pellarin::fakes::ScriptedHttp;
using ::testing::StartsWith;

TEST(InvalidDpopTokenChallenge, WhichOutcomesLeadToARefresh) {
  struct Row {
    const char* name;
    XrpcOutcome outcome;
    bool refresh;
  };
  const std::string invalid = R"({"error":"InvalidToken","message":"bad"})";
  const Row rows[] = {
      {"DPoP invalid_token challenge",
       http_response(401, "", {{"WWW-Authenticate", R"(DPoP error="invalid_token")"}}), true},
      {"challenge and an ExpiredToken body",
       http_response(401, R"({"error":"ExpiredToken"})", {{"WWW-Authenticate", R"(DPoP error="invalid_token")"}}),
       true},
      {"the four letters alone", http_response(401, invalid, {{"WWW-Authenticate", "DPoP"}}), false},
      {"a control character", http_response(401, "", {{"WWW-Authenticate", "DPoP error=\"invalid_token\"\r"}}), false},
      {"a use_dpop_nonce challenge",
       http_response(401, "", {{"WWW-Authenticate", R"(DPoP error="use_dpop_nonce")"}}), false},
      {"a Bearer challenge with an InvalidToken body",
       http_response(401, invalid, {{"WWW-Authenticate", "Bearer"}}), false},
      {"InvalidToken body without a challenge", http_response(401, invalid), true},
      {"ExpiredToken body without a challenge", http_response(401, R"({"error":"ExpiredToken"})"), false},
      {"InvalidToken body with status 400", http_response(400, invalid), false},
      {"a success", http_response(200, "{}"), false},
      {"the client's invalid-token failure",
       std::unexpected(XrpcCallError::authentication(AuthFailure::of(AuthFailure::Kind::InvalidToken))), true},
      {"the client's expired-token failure",
       std::unexpected(XrpcCallError::authentication(AuthFailure::of(AuthFailure::Kind::TokenExpired))), false},
      {"no answer", std::unexpected(XrpcCallError::transport({"connection refused"})), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_invalid_dpop_token_challenge(row.outcome), row.refresh);
  }
}

std::optional<std::string> header_of(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

nlohmann::ordered_json proof_claims(const HttpRequest& request) {
  auto proof = pellarin::fakes::verify_dpop_proof(header_of(request, "DPoP").value_or(""));
  EXPECT_TRUE(proof);
  return proof ? proof->claims : nlohmann::ordered_json();
}

class OAuthSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    auto store = open_session_store_file(dir_ / "store.json");
    ASSERT_TRUE(store);
    client_ = new_oauth_client(std::move(*store), nullptr, std::make_shared<ScriptedHttp>(script_));
    record_.account_did = "did:plc:alicealicealicealicealic";
    record_.session_id = "s1";
    record_.host_url = "https://pds.example.com/";
    record_.dpop_key = DpopKey::generate()->private_jwk();
    record_.access_token = "token-1";
    record_.refresh_token = "refresh-1";
  }

  OAuthSession session() { return *new_oauth_session(client_, record_); }

  static asio::awaitable<XrpcOutcome> call(OAuthSession& session) {
    auto request = XrpcRequest::query(*Nsid::parse("com.atproto.repo.listRecords"), {{"repo", "alice"}});
    co_return co_await send_xrpc_request(session, std::move(request));
  }

  oauth_test::TempDir dir_;
  std::shared_ptr<HttpScript> script_ = std::make_shared<HttpScript>();
  std::shared_ptr<OAuthClient> client_;
  OAuthSessionRecord record_;
};

TEST_F(OAuthSessionTest, CallsCarryTheDpopTokenAndKeepThePdsNonce) {
  OAuthSession s = session();
  script_->answers = {
      http_response(401, "", {{"WWW-Authenticate", R"(DPoP error="use_dpop_nonce")"}, {"DPoP-Nonce", "n1"}}),
      http_response(200, R"({"records":[]})"),
      http_response(200, R"({"records":[]})", {{"DPoP-Nonce", "n2"}}),
  };
  auto first = run_task(call(s));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  auto second = run_task(call(s));
  ASSERT_TRUE(second);
  EXPECT_EQ(s.data().dpop_host_nonce, "n2");

  ASSERT_EQ(script_->sent.size(), 3u);
  EXPECT_EQ(script_->sent[0].url, "https://pds.example.com/xrpc/com.atproto.repo.listRecords?repo=alice");
  for (const auto& sent : script_->sent) {
    EXPECT_EQ(header_of(sent, "Authorization"), "DPoP token-1");
    const auto claims = proof_claims(sent);
    EXPECT_EQ(claims["ath"], access_token_hash("token-1"));
    EXPECT_EQ(claims["htu"], "https://pds.example.com/xrpc/com.atproto.repo.listRecords");
  }
  EXPECT_FALSE(proof_claims(script_->sent[0]).contains("nonce"));
  EXPECT_EQ(proof_claims(script_->sent[1])["nonce"], "n1");
  EXPECT_EQ(proof_claims(script_->sent[2])["nonce"], "n1");  // the next call starts with it
  // A nonce is kept in memory only.
  EXPECT_EQ(oauth_test::read_file(dir_ / "store.json"), "{}");
}

TEST_F(OAuthSessionTest, ARefusedTokenThatWasRenewedMeanwhileIsUsedWithoutARefresh) {
  OAuthSession s = session();
  auto token = run_task(refresh_session_tokens(s, AuthToken::dpop("an older token")));
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, AuthToken::dpop("token-1"));
  EXPECT_TRUE(script_->sent.empty());
}

TEST_F(OAuthSessionTest, TheSavedSessionIsTakenWhileItLasts) {
  OAuthSessionRecord saved = record_;
  saved.access_token = "token-2";
  saved.expires_at = datetime_from_utc(current_utc_time() + std::chrono::hours(1)).text();
  ASSERT_TRUE(client_->store()->write(session_key(saved.account_did, saved.session_id), saved));
  OAuthSession s = session();
  script_->answers = {http_response(401, "", {{"WWW-Authenticate", R"(DPoP error="invalid_token")"}}),
                      http_response(200, R"({"records":[]})")};
  auto answer = run_task(call(s));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  ASSERT_EQ(script_->sent.size(), 2u);
  EXPECT_EQ(header_of(script_->sent[1], "Authorization"), "DPoP token-2");
  EXPECT_EQ(proof_claims(script_->sent[1])["ath"], access_token_hash("token-2"));
  EXPECT_EQ(s.data().access_token, "token-2");
}

TEST_F(OAuthSessionTest, FailuresOfTheCallReadAsTransportErrors) {
  {
    SCOPED_TRACE("a refresh without a saved session");
    OAuthSession s = session();
    script_->answers = {http_response(401, "", {{"WWW-Authenticate", R"(DPoP error="invalid_token")"}})};
    auto answer = run_task(call(s));
    ASSERT_FALSE(answer);
    EXPECT_EQ(to_error(answer.error()).text(), "transport error: not found");
    EXPECT_EQ(script_->sent.size(), 1u);  // the first answer is dropped; nothing more is sent
  }
  {
    SCOPED_TRACE("a host URL that is no URL");
    record_.host_url = "no url";
    OAuthSession s = session();
    script_->sent.clear();
    auto answer = run_task(call(s));
    ASSERT_FALSE(answer);
    EXPECT_THAT(to_error(answer.error()).text(), StartsWith("transport error: "));
    EXPECT_TRUE(script_->sent.empty());
  }
}

TEST_F(OAuthSessionTest, AnUnusableKeyIsRefusedWhenTheSessionIsMade) {
  record_.dpop_key.d = "AAAA";
  auto made = new_oauth_session(client_, record_);
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().text(), StartsWith("dpop error: "));
}

}  // namespace
}  // namespace atproto::oauth
