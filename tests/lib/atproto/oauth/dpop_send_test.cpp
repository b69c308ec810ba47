#include "atproto/oauth/dpop_send.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "dpop_proof.hpp"
#include "run_task.hpp"
#include "scripted_http.hpp"

namespace atproto::oauth {
namespace {

using pellarin::fakes::http_response;
using pellarin::fakes::HttpScript;
using pellarin::fakes::no_answer;
using pellarin::fakes::run_task;
using pellarin::fakes::ScriptedHttp;

TEST(DpopChallenge, RecognisesTheErrorParameterOnlyInItsQuotedForm) {
  struct Row {
    std::string value;
    bool nonce;    // a use_dpop_nonce challenge (prefix "DPoP")
    bool invalid;  // an invalid_token challenge (prefix "DPoP ")
  };
  const Row rows[] = {
      {R"(DPoP error="use_dpop_nonce", error_description="Resource server requires nonce in DPoP proof")", true, false},
      {R"(DPoP algs="ES256", error="invalid_token", error_description="\"exp\" claim timestamp check failed")", false,
       true},
      {R"(DPoP realm="x",error="invalid_token")", false, true},
      {R"(DPoP ERROR="invalid_token")", false, true},
      {R"(DPoP error = "use_dpop_nonce")", true, false},
      {"DPoP error=\"invalid_token\"\t", false, true},
      {R"(DPoP error=invalid_token)", false, false},      // not quoted
      {R"(DPoP error="invalid_token2")", false, false},   // another value
      {R"(DPoP error_description="error=\"invalid_token\"")", false, false},
      {R"(Bearer error="invalid_token")", false, false},
      {R"(dpop error="invalid_token")", false, false},    // the scheme's letters as sent
      {"DPoP", false, false},                             // the four letters alone
      {R"(DPoPerror="use_dpop_nonce")", true, false},     // "DPoP" prefix without a blank
      {"DPoP error=\"invalid_token\"\x01", false, false}, // a control character
      {"DPoP error=\"invalid_token\"\n", false, false},
      {"DPoP error=\"invalid_token\"\xc3\xa9", false, false},  // not ASCII
      {R"(DPoP error="invalid_token)", false, false},     // unterminated
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(is_dpop_error_challenge(row.value, "DPoP", "use_dpop_nonce"), row.nonce);
    EXPECT_EQ(is_dpop_error_challenge(row.value, "DPoP ", "invalid_token"), row.invalid);
  }
}

TEST(DpopChallenge, EachServerAsksForANonceItsOwnWay) {
  const HttpHeaders challenge{{"WWW-Authenticate", R"(DPoP error="use_dpop_nonce")"}};
  const std::string nonce_body = R"({"error":"use_dpop_nonce"})";
  EXPECT_TRUE(asks_for_dpop_nonce(DpopServer::ResourceServer, http_response(401, "", challenge)));
  EXPECT_FALSE(asks_for_dpop_nonce(DpopServer::ResourceServer, http_response(400, "", challenge)));
  EXPECT_FALSE(asks_for_dpop_nonce(DpopServer::ResourceServer, http_response(401, nonce_body)));
  EXPECT_TRUE(asks_for_dpop_nonce(DpopServer::AuthorizationServer, http_response(400, nonce_body)));
  EXPECT_FALSE(asks_for_dpop_nonce(DpopServer::AuthorizationServer, http_response(401, nonce_body)));
  EXPECT_FALSE(asks_for_dpop_nonce(DpopServer::AuthorizationServer, http_response(401, "", challenge)));
  EXPECT_FALSE(asks_for_dpop_nonce(DpopServer::AuthorizationServer,
                                   http_response(400, R"({"error":"invalid_request"})")));

  EXPECT_TRUE(has_invalid_dpop_token_challenge(
      http_response(401, "", {{"www-authenticate", R"(DPoP error="invalid_token")"}})));
  EXPECT_FALSE(has_invalid_dpop_token_challenge(
      http_response(403, "", {{"WWW-Authenticate", R"(DPoP error="invalid_token")"}})));
  EXPECT_FALSE(has_invalid_dpop_token_challenge(http_response(401, R"({"error":"InvalidToken"})")));
}

struct SentProof {
  nlohmann::ordered_json claims;
  std::optional<std::string> nonce() const {
    return claims.contains("nonce") ? std::optional(claims["nonce"].get<std::string>()) : std::nullopt;
  }
};

SentProof proof_of(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name == "DPoP") {
      auto proof = pellarin::fakes::verify_dpop_proof(value);
      EXPECT_TRUE(proof) << proof.error().text();
      return proof ? SentProof{proof->claims} : SentProof{};
    }
  }
  ADD_FAILURE() << "no DPoP header";
  return {};
}

class SendWithDpop : public testing::Test {
 protected:
  static std::shared_ptr<HttpScript> script_of(std::deque<HttpResult> answers) {
    auto script = std::make_shared<HttpScript>();
    script->answers = std::move(answers);
    return script;
  }

  DpopExchange send(std::shared_ptr<HttpScript> script, DpopServer server, std::optional<std::string> nonce,
                    std::optional<std::string> token = std::nullopt) {
    HttpRequest request("POST", "https://auth.example.com/oauth/token?x=1", {{"Content-Type", "a/b"}}, "body");
    auto transport = std::make_shared<ScriptedHttp>(std::move(script));
    return run_task(send_with_dpop(transport, std::move(request), key_, server, std::move(nonce), std::move(token)));
  }

  DpopKey key_ = *DpopKey::generate();
};

TEST_F(SendWithDpop, ANonceChallengeIsAnsweredOnceWithTheNewNonce) {
  const HttpHeaders pds_challenge{{"WWW-Authenticate", R"(DPoP error="use_dpop_nonce")"}, {"DPoP-Nonce", "n1"}};
  auto script = script_of({
      http_response(401, "", pds_challenge), http_response(200, "ok", {{"DPoP-Nonce", "n2"}})});
  auto exchange = send(script, DpopServer::ResourceServer, std::nullopt, "token-1");
  ASSERT_TRUE(exchange.answer);
  EXPECT_EQ(exchange.answer->status, 200);
  EXPECT_EQ(exchange.nonce, "n2");  // the last nonce the server sent
  ASSERT_EQ(script->sent.size(), 2u);
  const auto first = proof_of(script->sent[0]);
  const auto second = proof_of(script->sent[1]);
  EXPECT_EQ(first.nonce(), std::nullopt);
  EXPECT_EQ(second.nonce(), "n1");
  EXPECT_NE(first.claims["jti"], second.claims["jti"]);
  EXPECT_EQ(second.claims["htm"], "POST");
  EXPECT_EQ(second.claims["htu"], "https://auth.example.com/oauth/token");
  EXPECT_EQ(second.claims["ath"], access_token_hash("token-1"));
  // The request itself is sent as given, with one DPoP header.
  EXPECT_EQ(script->sent[1].body, "body");
  EXPECT_EQ(script->sent[1].headers.size(), 2u);
}

TEST_F(SendWithDpop, WhenTheRetryIsAskedForAgainThatAnswerIsFinal) {
  const std::string body = R"({"error":"use_dpop_nonce"})";
  auto script = script_of({
      http_response(400, body, {{"DPoP-Nonce", "n1"}}), http_response(400, body, {{"DPoP-Nonce", "n2"}})});
  auto exchange = send(script, DpopServer::AuthorizationServer, "n0");
  ASSERT_TRUE(exchange.answer);
  EXPECT_EQ(exchange.answer->status, 400);
  EXPECT_EQ(exchange.nonce, "n2");
  ASSERT_EQ(script->sent.size(), 2u);
  EXPECT_EQ(proof_of(script->sent[0]).nonce(), "n0");
  EXPECT_EQ(proof_of(script->sent[1]).nonce(), "n1");
}

TEST_F(SendWithDpop, NoRetryWithoutANewNonceOrForTheOtherServersForm) {
  const std::string body = R"({"error":"use_dpop_nonce"})";
  struct Row {
    const char* name;
    DpopServer server;
    HttpResponse answer;
  };
  const Row rows[] = {
      {"same nonce again", DpopServer::AuthorizationServer, http_response(400, body, {{"DPoP-Nonce", "n0"}})},
      {"no nonce header", DpopServer::AuthorizationServer, http_response(400, body)},
      {"PDS form at the authorization server", DpopServer::AuthorizationServer,
       http_response(401, "", {{"WWW-Authenticate", R"(DPoP error="use_dpop_nonce")"}, {"DPoP-Nonce", "n1"}})},
      {"authorization server form at the PDS", DpopServer::ResourceServer,
       http_response(400, body, {{"DPoP-Nonce", "n1"}})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto script = script_of({row.answer});
    auto exchange = send(script, row.server, "n0");
    ASSERT_TRUE(exchange.answer);
    EXPECT_EQ(exchange.answer->status, row.answer.status);
    EXPECT_EQ(script->sent.size(), 1u);
  }
}

TEST_F(SendWithDpop, ASendFailureKeepsTheNonceAndReadsAsADpopError) {
  auto script = script_of({no_answer("https://auth.example.com/oauth/token?x=1", "connection refused")});
  auto exchange = send(script, DpopServer::AuthorizationServer, "n0");
  ASSERT_FALSE(exchange.answer);
  EXPECT_TRUE(exchange.answer.error().is_send_failure());
  EXPECT_EQ(to_error(exchange.answer.error()).text(),
            "dpop error: error sending request for url (https://auth.example.com/oauth/token?x=1): connection refused");
  EXPECT_EQ(exchange.nonce, "n0");
}

}  // namespace
}  // namespace atproto::oauth
