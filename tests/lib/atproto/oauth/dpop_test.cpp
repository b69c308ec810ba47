#include "atproto/oauth/dpop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "atproto/oauth/base64url.hpp"
#include "dpop_proof.hpp"

namespace atproto::oauth {
namespace {

using Json = nlohmann::ordered_json;
using pellarin::fakes::verify_dpop_proof;
using pellarin::fakes::verify_es256;
using ::testing::StartsWith;

// RFC 7515 appendix A.3: a P-256 key and a JWS signed with it.
const Jwk rfc7515_key{"EC", "P-256", "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",
                      "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0",
                      "jpsQnnGQmL-YBIffH1136cspYG6-0iY7X1fCE9-E9LI"};
const std::string rfc7515_signing_input =
    "eyJhbGciOiJFUzI1NiJ9."
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
const std::string rfc7515_signature =
    "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";

std::string decode(std::string_view text) {
  auto bytes = base64url_decode(text);
  EXPECT_TRUE(bytes) << text;
  return bytes.value_or("");
}

// Checks an ES256 JOSE signature the way the fake servers do, with OpenSSL
// and independently of the code under test.
bool openssl_verifies(const Json& jwk, const std::string& signing_input, const std::string& raw) {
  return pellarin::fakes::verify_es256(jwk, signing_input, raw).has_value();
}

struct Parts {
  std::string signing_input;
  Json header;
  Json claims;
  std::string signature;
};

Parts split(const std::string& jws) {
  const auto first = jws.find('.');
  const auto second = jws.find('.', first + 1);
  return Parts{jws.substr(0, second), Json::parse(decode(jws.substr(0, first))),
               Json::parse(decode(jws.substr(first + 1, second - first - 1))),
               decode(jws.substr(second + 1))};
}

TEST(OAuthDpop, VerifiesTheRfc7515Es256Example) {
  const std::string signature = decode(rfc7515_signature);
  ASSERT_TRUE(openssl_verifies(rfc7515_key, rfc7515_signing_input, signature)) << "test data";
  EXPECT_TRUE(verify_es256(rfc7515_key.public_part(), rfc7515_signing_input, signature));

  std::string tampered = rfc7515_signing_input;
  tampered.back() = 'R';
  auto refused = verify_es256(rfc7515_key, tampered, signature);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid signature");
}

TEST(OAuthDpop, KeyIsReloadedFromItsStoredJwk) {
  auto loaded = DpopKey::from_jwk(rfc7515_key);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->private_jwk(), rfc7515_key);
  auto signature = loaded->sign("payload");
  ASSERT_TRUE(signature);
  EXPECT_TRUE(openssl_verifies(rfc7515_key, "payload", *signature));

  auto fresh = DpopKey::generate();
  ASSERT_TRUE(fresh);
  const Jwk stored = fresh->private_jwk();
  ASSERT_TRUE(stored.d);
  auto again = DpopKey::from_jwk(Jwk(stored));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->public_jwk(), fresh->public_jwk());
  auto other = DpopKey::generate();
  ASSERT_TRUE(other);
  EXPECT_NE(other->public_jwk(), fresh->public_jwk());
}

TEST(OAuthDpop, KeyFromABadJwkIsRefused) {
  auto with = [](auto change) {
    Jwk jwk = rfc7515_key;
    change(jwk);
    return jwk;
  };
  auto other = DpopKey::generate();
  ASSERT_TRUE(other);
  struct Row {
    const char* name;
    Jwk jwk;
    const char* error;
  };
  const Row rows[] = {
      {"other curve", with([](Jwk& k) { k.crv = "P-384"; }), "invalid JWK: not an EC P-256 key"},
      {"other type", with([](Jwk& k) { k.kty = "OKP"; }), "invalid JWK: not an EC P-256 key"},
      {"short x", with([](Jwk& k) { k.x = "AAAA"; }), "invalid JWK: \"x\" is not a 32-byte base64url value"},
      {"padded y", with([](Jwk& k) { k.y += "="; }), "invalid JWK: \"y\" is not a 32-byte base64url value"},
      {"no d", with([](Jwk& k) { k.d.reset(); }), "invalid JWK: the private key \"d\" is missing"},
      {"d of another key", with([&](Jwk& k) { k.d = other->private_jwk().d; }),
       "invalid JWK: \"d\" does not match \"x\" and \"y\""},
      {"point off the curve", with([](Jwk& k) { std::swap(k.x, k.y); }), "invalid JWK: not a point of P-256"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto key = DpopKey::from_jwk(row.jwk);
    ASSERT_FALSE(key);
    EXPECT_THAT(key.error().text(), StartsWith(row.error));
  }
}

TEST(OAuthDpop, JwkIsWrittenInItsMemberOrderAndReadBack) {
  EXPECT_EQ(Json(rfc7515_key).dump(),
            R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
            R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0","d":"jpsQnnGQmL-YBIffH1136cspYG6-0iY7X1fCE9-E9LI"})");
  EXPECT_EQ(Json(rfc7515_key.public_part()).dump().find("\"d\""), std::string::npos);
  EXPECT_EQ(parse_jwk(Json(rfc7515_key)), rfc7515_key);
  EXPECT_EQ(parse_jwk(Json(rfc7515_key.public_part())), rfc7515_key.public_part());
  EXPECT_FALSE(parse_jwk(Json::parse(R"({"kty":"EC","crv":"P-256","x":"a"})")));
  EXPECT_FALSE(parse_jwk(Json::parse(R"({"kty":"EC","crv":"P-256","x":"a","y":"b","d":null})")));
}

TEST(OAuthDpop, AccessTokenHashMatchesTheRfc9449Example) {
  EXPECT_EQ(access_token_hash("Kz~8mXK1EalYznwH-LC-1fBAo.4Ljp~zsPE_NeO.gxU"),
            "fUHyO2r2Z3DZ53EsNrWBb0xWXoaNy59IiKCAqksmQEo");
}

TEST(OAuthDpop, ProofCarriesHeaderClaimsAndAnR_SSignatureOverBoth) {
  auto key = DpopKey::generate();
  ASSERT_TRUE(key);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto proof = make_dpop_proof(*key,
                               DpopProofRequest{"GET", "https://pds.example/xrpc/x.y.z?repo=a#frag",
                                                "nonce-1", "Kz~8mXK1EalYznwH-LC-1fBAo.4Ljp~zsPE_NeO.gxU"},
                               now);
  ASSERT_TRUE(proof) << proof.error().text();
  const Parts parts = split(*proof);

  EXPECT_EQ(parts.header.dump(),
            Json({{"typ", "dpop+jwt"}, {"alg", "ES256"}, {"jwk", key->public_jwk()}}).dump());
  EXPECT_FALSE(parts.header["jwk"].contains("d")) << "the private key never leaves";

  const auto& claims = parts.claims;
  std::vector<std::string> names;
  for (const auto& item : claims.items()) names.push_back(item.key());
  EXPECT_EQ(names, (std::vector<std::string>{"jti", "htm", "htu", "iat", "nonce", "ath"}));
  EXPECT_GE(claims["jti"].get<std::string>().size(), 16u);
  EXPECT_EQ(claims["htm"], "GET");
  EXPECT_EQ(claims["htu"], "https://pds.example/xrpc/x.y.z");
  EXPECT_EQ(claims["iat"], 1700000000);
  EXPECT_EQ(claims["nonce"], "nonce-1");
  EXPECT_EQ(claims["ath"], "fUHyO2r2Z3DZ53EsNrWBb0xWXoaNy59IiKCAqksmQEo");

  EXPECT_EQ(parts.signature.size(), 64u) << "JOSE r || s, not DER";
  EXPECT_TRUE(openssl_verifies(parts.header["jwk"], parts.signing_input, parts.signature));
}

TEST(OAuthDpop, ProofLeavesOutNonceAndAthWhenNotGivenAndIsNeverRepeated) {
  auto key = DpopKey::generate();
  ASSERT_TRUE(key);
  const DpopProofRequest request{"POST", "https://auth.example/oauth/par", std::nullopt, std::nullopt};
  auto first = make_dpop_proof(*key, request);
  auto second = make_dpop_proof(*key, request);
  ASSERT_TRUE(first && second);
  const Parts a = split(*first);
  const Parts b = split(*second);
  EXPECT_FALSE(a.claims.contains("nonce"));
  EXPECT_FALSE(a.claims.contains("ath"));
  EXPECT_EQ(a.claims["htu"], "https://auth.example/oauth/par");
  EXPECT_NE(a.claims["jti"], b.claims["jti"]);
  EXPECT_TRUE(openssl_verifies(a.header["jwk"], a.signing_input, a.signature));
}

TEST(OAuthDpop, ReceivedProofIsCheckedAgainstItsOwnKey) {
  auto key = DpopKey::generate();
  ASSERT_TRUE(key);
  auto proof = make_dpop_proof(*key, DpopProofRequest{"POST", "https://auth.example/token", "n", "t"});
  ASSERT_TRUE(proof);

  auto read = verify_dpop_proof(*proof);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->key, key->public_jwk());
  EXPECT_EQ(read->claims["htm"], "POST");

  const Parts parts = split(*proof);
  Json forged_claims = parts.claims;
  forged_claims["htm"] = "GET";
  const std::string header_part = proof->substr(0, proof->find('.'));
  const std::string signature_part = proof->substr(proof->rfind('.') + 1);
  auto other = DpopKey::generate();
  ASSERT_TRUE(other);
  Json private_header = parts.header;
  private_header["jwk"] = other->private_jwk();

  struct Row {
    const char* name;
    std::string proof;
    const char* error;
  };
  const Row rows[] = {
      {"changed claims", header_part + "." + base64url_encode(forged_claims.dump()) + "." + signature_part,
       "invalid DPoP proof: invalid signature"},
      {"two parts", header_part + "." + signature_part, "invalid DPoP proof: not a compact JWS"},
      {"private key in header",
       base64url_encode(private_header.dump()) + proof->substr(proof->find('.')),
       "invalid DPoP proof: the jwk holds a private key"},
      {"padding", *proof + "=", "invalid DPoP proof: a part is not base64url"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto refused = verify_dpop_proof(row.proof);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), row.error);
  }
}

}  // namespace
}  // namespace atproto::oauth
