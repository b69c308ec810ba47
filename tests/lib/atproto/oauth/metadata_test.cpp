#include "atproto/oauth/metadata.hpp"

#include <gtest/gtest.h>

namespace atproto::oauth {
namespace {

TEST(SecureUrl, HttpsEverywhereAndHttpOnlyOnTheLoopback) {
  struct Row {
    std::string url;
    bool accepted;
  };
  const Row rows[] = {
      {"https://pds.example.com", true},
      {"https://pds.example.com:8443/x", true},
      {"http://127.0.0.1:2583", true},
      {"http://127.1.2.3/", true},
      {"http://localhost:3000", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:8080/", true},
      {"http://pds.example.com", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://localhost.example.com/", false},
      {"http://user:secret@127.0.0.1/", true},
      {"http://127.0.0.1@example.com/", false},
      {"http://[::2]/", false},
      {"http://10.0.0.1/", false},
      {"ftp://127.0.0.1/", false},
      {"wss://pds.example.com", false},
      {"not a url", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto url = secure_url(row.url);
    EXPECT_EQ(url.has_value(), row.accepted) << (url ? url->str() : url.error().text());
  }
  EXPECT_EQ(secure_url("http://pds.example.com").error().text(), "insecure URL: http://pds.example.com");
}

TEST(SecureUrl, OriginIsSchemeHostAndPort) {
  EXPECT_EQ(url_origin(*parse_url("https://PDS.example.com/a/b?c")), "https://pds.example.com");
  EXPECT_EQ(url_origin(*parse_url("http://127.0.0.1:2583")), "http://127.0.0.1:2583");
  EXPECT_EQ(url_origin(*parse_url("https://pds.example.com:443/")), "https://pds.example.com");
  EXPECT_EQ(url_origin(*parse_url("http://[::1]:80/x")), "http://[::1]");
}

TEST(ProtectedResourceMetadata, NamesItsResourceAndAuthorizationServers) {
  auto metadata = parse_protected_resource_metadata(
      R"({"resource":"https://pds.example.com","authorization_servers":["https://auth.example.com"],"x":1})",
      "https://pds.example.com");
  ASSERT_TRUE(metadata) << metadata.error().text();
  EXPECT_EQ(metadata->resource, "https://pds.example.com");
  EXPECT_EQ(metadata->authorization_servers, std::vector<std::string>{"https://auth.example.com"});

  struct Row {
    std::string body;
    std::string error;
  };
  const Row rows[] = {
      {"[]", "protected resource metadata is not a JSON object"},
      {std::string(8 << 20, '['), "protected resource metadata is not a JSON object: nesting deeper than 128 levels"},
      {R"({"x":1)" + std::string((8 << 20) - 8, '0') + "}",
       "protected resource metadata is not a JSON object: a token longer than 64 KiB"},
      {R"({"authorization_servers":["https://a"]})", "`resource` is missing"},
      {R"({"resource":"https://other.example.com","authorization_servers":["https://a"]})",
       "protected resource metadata names another resource: https://other.example.com"},
      {R"({"resource":"https://pds.example.com"})", "protected resource metadata names no authorization server"},
      {R"({"resource":"https://pds.example.com","authorization_servers":[]})",
       "protected resource metadata names no authorization server"},
      {R"({"resource":"https://pds.example.com","authorization_servers":[7]})",
       "`authorization_servers` holds a value that is not a text"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body.substr(0, 100));
    auto refused = parse_protected_resource_metadata(row.body, "https://pds.example.com");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), row.error);
  }
}

TEST(AuthorizationServerMetadata, ReadsTheEndpointsAndChecksThem) {
  const std::string issuer = "https://auth.example.com";
  auto metadata = parse_authorization_server_metadata(R"({
      "issuer": "https://auth.example.com",
      "authorization_endpoint": "https://auth.example.com/oauth/authorize",
      "token_endpoint": "https://auth.example.com/oauth/token",
      "pushed_authorization_request_endpoint": "https://auth.example.com/oauth/par",
      "require_pushed_authorization_requests": true,
      "revocation_endpoint": "https://auth.example.com/oauth/revoke",
      "authorization_response_iss_parameter_supported": true,
      "scopes_supported": ["atproto"]})",
                                                      issuer);
  ASSERT_TRUE(metadata) << metadata.error().text();
  EXPECT_EQ(metadata->issuer, issuer);
  EXPECT_EQ(metadata->authorization_endpoint, "https://auth.example.com/oauth/authorize");
  EXPECT_EQ(metadata->token_endpoint, "https://auth.example.com/oauth/token");
  EXPECT_EQ(metadata->pushed_authorization_request_endpoint, "https://auth.example.com/oauth/par");
  EXPECT_TRUE(metadata->require_pushed_authorization_requests);
  EXPECT_EQ(metadata->revocation_endpoint, "https://auth.example.com/oauth/revoke");
  EXPECT_TRUE(metadata->authorization_response_iss_parameter_supported);

  auto minimal = parse_authorization_server_metadata(
      R"({"issuer":"http://127.0.0.1:9","authorization_endpoint":"http://127.0.0.1:9/a","token_endpoint":"http://127.0.0.1:9/t"})",
      "http://127.0.0.1:9");
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_FALSE(minimal->pushed_authorization_request_endpoint);
  EXPECT_FALSE(minimal->revocation_endpoint);
  EXPECT_FALSE(minimal->require_pushed_authorization_requests);
  EXPECT_FALSE(minimal->authorization_response_iss_parameter_supported);
}

TEST(AuthorizationServerMetadata, RefusesAnotherIssuerAndInsecureEndpoints) {
  const std::string head = R"({"issuer":"https://auth.example.com",)";
  const std::string endpoints =
      R"("authorization_endpoint":"https://auth.example.com/a","token_endpoint":"https://auth.example.com/t")";
  struct Row {
    std::string body;
    std::string error;
  };
  const Row rows[] = {
      {R"({"issuer":"https://auth.example.com/",)" + endpoints + "}",
       "authorization server metadata names another issuer: https://auth.example.com/"},
      {R"({"issuer":"https://evil.example.com",)" + endpoints + "}",
       "authorization server metadata names another issuer: https://evil.example.com"},
      {"{" + endpoints + "}", "`issuer` is missing"},
      {head + R"("token_endpoint":"https://auth.example.com/t"})", "`authorization_endpoint` is missing"},
      {head + R"("authorization_endpoint":"https://auth.example.com/a","token_endpoint":"http://auth.example.com/t"})",
       "invalid `token_endpoint`: insecure URL: http://auth.example.com/t"},
      {head + endpoints + R"(,"pushed_authorization_request_endpoint":"http://auth.example.com/par"})",
       "invalid `pushed_authorization_request_endpoint`: insecure URL: http://auth.example.com/par"},
      {head + endpoints + R"(,"revocation_endpoint":5})", "`revocation_endpoint` is not a text"},
      {head + endpoints + R"(,"require_pushed_authorization_requests":"yes"})",
       "`require_pushed_authorization_requests` is not a boolean"},
      {"null", "authorization server metadata is not a JSON object"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    auto refused = parse_authorization_server_metadata(row.body, "https://auth.example.com");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), row.error);
  }
}

}  // namespace
}  // namespace atproto::oauth
