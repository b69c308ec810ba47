/*
 * Table-driven checks of the pure helpers behind the OAuth client: how a loopback client id is
 * built from redirect URIs and scopes, how scopes are split and joined, how the
 * pushed-authorization form is laid out, how an HTTP failure becomes error text, and when a saved
 * session counts as fresh. Each test feeds fixed inputs and compares them with exact strings or
 * booleans, so a change in encoding, field order or the one-minute freshness margin fails here.
 */
#include "atproto/oauth/client_metadata.hpp"

#include <gtest/gtest.h>

#include "atproto/oauth/client.hpp"

namespace atproto::oauth {
namespace {

// The rows show that an empty redirect or scope list leaves out its query pairs entirely, and that
// scopes are joined by a space, which form-encodes as '+'.
TEST(LoopbackClient, ClientIdEncodingAndRedirectRewriting) {
  struct Row {
    std::vector<std::string> redirects;
    std::vector<std::string> scopes;
    std::string id;
  };
  const Row rows[] = {
      // Scheme and host are rewritten to the loopback form; port and path stay.
      {{"https://localhost:8080/cb"}, {"atproto"}, "http://localhost/?redirect_uri=http%3A%2F%2F127.0.0.1%3A8080%2Fcb&scope=atproto"},
      // One pair per redirect URI, in order, then the scopes.
      {{"http://127.0.0.1:1/a", "http://127.0.0.1:2/b"},
       {"a", "b"},
       "http://localhost/?redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fa&redirect_uri=http%3A%2F%2F127.0.0.1%3A2%2Fb&scope=a+b"},
      // Only letters, digits and "*-._" stay; the rest is upper-case %XX.
      {{}, {"x*-._~!é"}, "http://localhost/?scope=x*-._%7E%21%C3%A9"},
      {{}, {}, "http://localhost/"},
  };
  for (const auto& row : rows) {
    // The expected id names the failing row in the test output.
    SCOPED_TRACE(row.id);
    EXPECT_EQ(loopback_client_id(row.redirects, row.scopes), row.id);
  }
}

TEST(LoopbackClient, WithoutRedirectUrisTheTwoDefaultsServe) {
  const ClientMetadata metadata = loopback_client_metadata({}, {"atproto"});
  EXPECT_EQ(metadata.redirect_uris, (std::vector<std::string>{"http://127.0.0.1", "http://[::1]"}));
  EXPECT_EQ(metadata.client_id,
            "http://localhost/?redirect_uri=http%3A%2F%2F127.0.0.1%2F&redirect_uri=http%3A%2F%2F127.0.0.1%2F"
            "&scope=atproto");
}

// Runs of blanks and a trailing blank yield no empty entries, and an empty string yields an empty
// list; joining puts exactly one space between entries.
TEST(Scopes, ParsedAtBlanksAndJoinedWithOne) {
  EXPECT_EQ(parse_scopes("atproto  transition:generic "), (std::vector<std::string>{"atproto", "transition:generic"}));
  EXPECT_EQ(parse_scopes(""), std::vector<std::string>{});
  EXPECT_EQ(join_scopes(default_scopes()), "atproto transition:generic");
}

// The arguments are client id, redirect URI, state, scope, code challenge and login hint; the form
// adds response_type=code and code_challenge_method=S256 at fixed places and keeps the hint's
// letter case.
TEST(PushedAuthorization, FormFieldsGoInTheirOrderEncoded) {
  EXPECT_EQ(pushed_authorization_form("http://localhost/?scope=atproto", "http://127.0.0.1:4000/oauth/callback",
                                      "st", "atproto transition:generic", "ch", "Alice.Example.COM"),
            "client_id=http%3A%2F%2Flocalhost%2F%3Fscope%3Datproto"
            "&response_type=code"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4000%2Foauth%2Fcallback"
            "&state=st"
            "&scope=atproto+transition%3Ageneric"
            "&code_challenge=ch"
            "&code_challenge_method=S256"
            "&login_hint=Alice.Example.COM");
}

// The text is the status code and reason phrase; the OAuth error and its description are appended
// only for a JSON body with an error member, so the HTML 500 body and the 503 body with only a
// message get none.
TEST(HttpStatusError, NamesTheStatusAndTheOAuthErrorOfTheBody) {
  struct Row {
    int status;
    std::string body;
    std::string text;
  };
  const Row rows[] = {
      {400, R"({"error":"invalid_grant","error_description":"code expired"})",
       "http status: 400 Bad Request: invalid_grant: code expired"},
      {401, R"({"error":"invalid_client"})", "http status: 401 Unauthorized: invalid_client"},
      {500, "<html>oops</html>", "http status: 500 Internal Server Error"},
      {503, R"({"message":"down"})", "http status: 503 Service Unavailable"},
      // An error text past the token bound is no OAuth error body.
      {400, R"({"error":")" + std::string((8 << 20) - 12, 'e') + R"("})", "http status: 400 Bad Request"},
  };
  // In the last row the 10-character prefix and 2-character suffix bring the body to exactly 8 <<
  // 20 bytes.
  for (const auto& row : rows) {
    // Only the first 100 characters are traced, so the 8 MiB row does not flood the output.
    SCOPED_TRACE(row.body.substr(0, 100));
    HttpResponse answer;
    answer.status = row.status;
    answer.body = row.body;
    EXPECT_EQ(http_status_error(answer).text(), row.text);
  }
}

// Now is noon UTC, and a record is fresh only when its expiry lies strictly more than 60 s later;
// offsets count, so 14:05+02:00 is 12:05 UTC, five minutes ahead, and fresh.
TEST(Refresh, ASavedSessionIsFreshWhileItExpiresMoreThanAMinuteAhead) {
  using namespace std::chrono;
  const auto now = sys_days(2024y / 5 / 1) + 12h;
  struct Row {
    std::optional<std::string> expires_at;
    bool fresh;
  };
  const Row rows[] = {
      {"2024-05-01T12:01:00.000001Z", true},
      {"2024-05-01T12:01:00.000000Z", false},  // exactly 60 s: renewed
      {"2024-05-01T12:00:30.000000Z", false},
      {"2024-05-01T11:00:00.000000Z", false},
      {"2024-05-01T14:00:00+02:00", false},  // the same instant as 12:00 UTC
      {"2024-05-01T14:05:00+02:00", true},
      {std::nullopt, false},  // no recorded expiry: renewed
      {"not a datetime", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expires_at.value_or("(none)"));
    OAuthSessionRecord saved;
    saved.expires_at = row.expires_at;
    // sys_days plus hours has a coarser duration than system_clock, so it is cast before the call.
    EXPECT_EQ(is_fresh_enough(saved, time_point_cast<system_clock::duration>(now)), row.fresh);
  }
}

}  // namespace
}  // namespace atproto::oauth
