#include "atproto/oauth/pkce.hpp"

#include <gtest/gtest.h>

#include <set>

namespace atproto::oauth {
namespace {

bool is_unreserved(const std::string& text) {
  return text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~") ==
         std::string::npos;
}

TEST(OAuthPkce, S256ChallengeMatchesTheRfc7636Example) {
  EXPECT_EQ(pkce_s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(OAuthPkce, FreshVerifierIsValidAndMatchesItsChallenge) {
  auto first = generate_pkce();
  auto second = generate_pkce();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->verifier.size(), 43u) << "RFC 7636 allows 43 to 128 characters";
  EXPECT_TRUE(is_unreserved(first->verifier)) << first->verifier;
  EXPECT_EQ(first->challenge, pkce_s256_challenge(first->verifier));
  EXPECT_NE(first->verifier, second->verifier);
}

TEST(OAuthPkce, StateAndSessionIdAreFreshUrlSafeTexts) {
  struct Row {
    const char* name;
    rt::Result<std::string> (*make)();
    std::size_t length;
  };
  const Row rows[] = {{"state", generate_state, 32}, {"session id", generate_session_id, 22}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
      auto value = row.make();
      ASSERT_TRUE(value);
      EXPECT_EQ(value->size(), row.length);
      EXPECT_TRUE(is_unreserved(*value)) << *value;
      seen.insert(*value);
    }
    EXPECT_EQ(seen.size(), 20u);
  }
}

}  // namespace
}  // namespace atproto::oauth
