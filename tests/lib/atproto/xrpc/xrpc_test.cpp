// XRPC request building and answer reading: the addresses and headers calls
// go out with, and every way an answer or a call fails, with its texts.
// Answers are read with listRecords' decoder (repo.hpp): every method's
// answer reads the same way but for its output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atproto/repo.hpp"
#include "atproto/xrpc.hpp"

namespace {

using atproto::AuthFailure;
using atproto::AuthToken;
using atproto::CallOptions;
using atproto::HttpResponse;
using atproto::XrpcCallError;
using atproto::XrpcRequest;

// These shorthands take the parse result as given, so every text passed to them in this file is
// one that parses.
atproto::Url url(const std::string& text) { return *atproto::parse_url(text); }
atproto::Nsid nsid(const std::string& text) { return *atproto::Nsid::parse(text); }

// The error value as message plus causes, so a row shows all of it.
std::vector<std::string> chain(const rt::Error& error) {
  // The message goes first and then each cause in order, so a row's expected vector lists them the
  // same way.
  std::vector<std::string> parts{error.message()};
  for (const auto& cause : error.causes()) parts.push_back(cause);
  return parts;
}

// Every row expects the same shape. Trailing slashes are cut from the base path, and the base's
// query and fragment are dropped. Then "/xrpc/" and the NSID are added, and the parameters are
// form-encoded, for example "did:plc:abc" becomes "did%3Aplc%3Aabc" and "é" becomes "%C3%A9".
TEST(XrpcUrl, PathLosesTrailingSlashesAndParametersAreFormEncodedInOrder) {
  struct Row {
    std::string base;
    XrpcRequest::Params params;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"https://pds.example", {}, "https://pds.example/xrpc/com.atproto.repo.listRecords"},
      {"https://pds.example/", {}, "https://pds.example/xrpc/com.atproto.repo.listRecords"},
      {"https://pds.example/base///", {}, "https://pds.example/base/xrpc/com.atproto.repo.listRecords"},
      {"http://127.0.0.1:8080/?x=1#top", {}, "http://127.0.0.1:8080/xrpc/com.atproto.repo.listRecords"},
      {"https://pds.example",
       {{"collection", "vell.tarvo.sshKey"}, {"repo", "did:plc:abc"}},
       "https://pds.example/xrpc/com.atproto.repo.listRecords?collection=vell.tarvo.sshKey&repo=did%3Aplc%3Aabc"},
      // Order is the caller's, not sorted; space becomes "+".
      {"https://pds.example", {{"z", "a b&c=d"}, {"a", "é"}},
       "https://pds.example/xrpc/com.atproto.repo.listRecords?z=a+b%26c%3Dd&a=%C3%A9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.base);
    // The base text is the trace label, so a failing row names its own base.
    EXPECT_EQ(atproto::xrpc_url(url(row.base), nsid("com.atproto.repo.listRecords"), row.params), row.expected);
  }
}

TEST(XrpcRequestBuilding, QueriesAndProceduresCarryTheirMethodHeadersAndBody) {
  CallOptions options;
  options.authorization = AuthToken::bearer("tok");
  options.headers = {{"atproto-accept-labelers", "did:plc:x"}};

  // A query is expected to go out as GET with its parameters in the URL. The Authorization header
  // comes first, then the caller's headers, and the body is empty.
  auto query = atproto::build_xrpc_http_request(
      url("https://pds.example/"), XrpcRequest::query(nsid("com.atproto.repo.listRecords"), {{"repo", "a.b"}}),
      options);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->method, "GET");
  EXPECT_EQ(query->url, "https://pds.example/xrpc/com.atproto.repo.listRecords?repo=a.b");
  EXPECT_EQ(query->headers,
            (atproto::HttpHeaders{{"Authorization", "Bearer tok"}, {"atproto-accept-labelers", "did:plc:x"}}));
  EXPECT_EQ(query->body, "");

  // Switching to a DPoP token changes only the scheme word. A procedure is expected to use POST
  // with no query string, and its Content-Type comes after the caller's headers.
  options.authorization = AuthToken::dpop("tok");
  auto procedure = atproto::build_xrpc_http_request(
      url("https://pds.example"),
      XrpcRequest::procedure(nsid("com.atproto.repo.createRecord"), "application/json", "{\"a\":1}"), options);
  ASSERT_TRUE(procedure);
  EXPECT_EQ(procedure->method, "POST");
  EXPECT_EQ(procedure->url, "https://pds.example/xrpc/com.atproto.repo.createRecord");
  EXPECT_EQ(procedure->headers, (atproto::HttpHeaders{{"Authorization", "DPoP tok"},
                                                      {"atproto-accept-labelers", "did:plc:x"},
                                                      {"Content-Type", "application/json"}}));
  EXPECT_EQ(procedure->body, "{\"a\":1}");

  // No input: no body, and an empty Content-Type, which the HTTP client
  // turns into no Content-Type header at all.
  auto bare = atproto::build_xrpc_http_request(
      url("https://pds.example"), XrpcRequest::procedure_without_body(nsid("com.atproto.server.refreshSession")),
      CallOptions{});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->method, "POST");
  EXPECT_EQ(bare->headers, (atproto::HttpHeaders{{"Content-Type", ""}}));
  EXPECT_EQ(bare->body, "");
}

TEST(XrpcRequestBuilding, ATokenThatIsNoHeaderValueIsAnInvalidRequest) {
  // The explicit length keeps the NUL inside the second token. CR LF, NUL and DEL must each make
  // the build fail with the same text.
  for (std::string token : {std::string("a\r\nX-Injected: 1"), std::string("a\0b", 3), std::string("a\x7f")}) {
    SCOPED_TRACE(token);
    CallOptions options;
    options.authorization = AuthToken::bearer(token);
    auto built = atproto::build_xrpc_http_request(
        url("https://pds.example"), XrpcRequest::query(nsid("com.atproto.repo.listRecords"), {}), options);
    ASSERT_FALSE(built);
    EXPECT_EQ(to_error(built.error()).text(), "invalid request: Invalid authorization token: failed to parse header value");
  }
  CallOptions tab;
  // Tab and bytes above 0x7f are allowed in a token, so this build must succeed.
  tab.authorization = AuthToken::bearer("a\tb\xc3\xa9");
  EXPECT_TRUE(atproto::build_xrpc_http_request(url("https://pds.example"),
                                               XrpcRequest::query(nsid("com.atproto.repo.listRecords"), {}), tab));
}

// This builds the HTTP answer a decoder reads, with no headers unless some are given.
HttpResponse answer(int status, std::string body, atproto::HttpHeaders headers = {}) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

TEST(XrpcAnswer, EveryOutcomeOfAListingAnswerHasItsText) {
  const std::string auth_none = "No authentication provided, but endpoint requires auth";
  struct Row {
    std::string name;
    HttpResponse response;
    std::vector<std::string> error;  // message, then causes
  };
  // Only 401 maps an error name to an authentication error; at 400 even ExpiredToken stays the
  // method's own error. A www-authenticate header takes precedence over the body: tab is kept,
  // \x01 prints as \x1, and DEL and non-ASCII bytes are escaped. For other statuses the body
  // follows "HTTP code reason:\n", but a body that is not UTF-8 is left out along with the colon.
  const std::vector<Row> rows = {
      {"400 JSON error body",
       answer(400, R"({"error":"InvalidRequest","message":"Could not find repo: x.pellarin.test"})"),
       {R"(XRPC error: Object({"error": String("InvalidRequest"), "message": String("Could not find repo: x.pellarin.test")}))"}},
      {"400 naming ExpiredToken is still the method's error",
       answer(400, R"({"error":"ExpiredToken","message":"Token has expired"})"),
       {R"(XRPC error: Object({"error": String("ExpiredToken"), "message": String("Token has expired")}))"}},
      {"400 any JSON value", answer(400, "[1,null]"), {"XRPC error: Array([Integer(1), Null])"}},
      {"401 with a challenge",
       answer(401, R"({"error":"ExpiredToken"})", {{"www-authenticate", "Bearer realm=\"pds\"\t\x01\x7f\xc3\xa9"}}),
       {R"(auth error: Authentication error: "Bearer realm=\"pds\")" "\t" R"(\x1\x7f\xc3\xa9")"}},
      {"401 ExpiredToken", answer(401, R"({"error":"ExpiredToken","message":"jwt expired"})"),
       {"Authentication error: Access token expired", "Access token expired"}},
      {"401 InvalidToken", answer(401, R"({"error":"InvalidToken"})"),
       {"Authentication error: Invalid access token", "Invalid access token"}},
      {"401 other error, null message", answer(401, R"({"error":"AuthenticationRequired","message":null})"),
       {"Authentication error: " + auth_none, auth_none}},
      {"404 with a text body", answer(404, "no such method"), {"HTTP 404 Not Found", "HTTP 404 Not Found:\nno such method"}},
      {"500 with an empty body", answer(500, ""), {"HTTP 500 Internal Server Error", "HTTP 500 Internal Server Error:\n"}},
      {"599 with a body that is no UTF-8", answer(599, "\xff\xfe"),
       {"HTTP 599 <unknown status code>", "HTTP 599 <unknown status code>"}},
      {"302 not followed", answer(302, ""), {"HTTP 302 Found", "HTTP 302 Found:\n"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = atproto::decode_list_records_response(row.response);
    // None of these answers may decode, so every row must come back as an error.
    ASSERT_FALSE(decoded);
    EXPECT_EQ(chain(to_error(decoded.error())), row.error);
  }
}

TEST(XrpcAnswer, BodiesThatDoNotReadAreDecodingFailuresWithTheReadersMessage) {
  struct Row {
    std::string name;
    HttpResponse response;
  };
  const std::vector<Row> rows = {
      {"200 not JSON", answer(200, "<html>")},
      {"200 records of the wrong type", answer(200, R"({"records":5})")},
      {"200 record without value", answer(200, R"({"records":[{"uri":"at://a/b/c","cid":"x"}]})")},
      {"400 not JSON", answer(400, "Bad Request")},
      {"401 not JSON", answer(401, "Unauthorized")},
      {"401 object without error", answer(401, R"({"message":"who are you"})")},
      {"401 error that is no text", answer(401, R"({"error":5})")},
      {"401 message that is no text", answer(401, R"({"error":"InvalidToken","message":5})")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = atproto::decode_list_records_response(row.response);
    ASSERT_FALSE(decoded);
    auto parts = chain(to_error(decoded.error()));
    // Exactly three parts are expected. They are the decode wrapper, the JSON wrapper and the
    // reader's own message. Only that last message's content is left unchecked beyond being
    // non-empty, and each outer part must embed the one below it.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_FALSE(parts[2].empty());
    EXPECT_EQ(parts[1], "Failed to deserialize JSON: " + parts[2]);
    EXPECT_EQ(parts[0], "Failed to decode response: " + parts[1]);
  }
}

TEST(XrpcCallError, TextsOfCallsThatGotNoAnswerToRead) {
  // The connect failure has a message and two causes; a transport error puts "transport error"
  // first and then all three.
  atproto::HttpError refused{atproto::HttpError::Kind::Connect, "error sending request for url (http://x/)",
                             {"Couldn't connect to server", "Failed to connect"}};
  struct Row {
    std::string name;
    XrpcCallError error;
    std::vector<std::string> parts;
  };
  // These errors are built directly rather than read from answers. A refresh failure carries its
  // method name, but the text still shows only the failure. A 502 keeps its body after the reason,
  // as answered statuses do.
  const std::vector<Row> rows = {
      {"not built", XrpcCallError::invalid_request("relative URL without a base"),
       {"invalid request: relative URL without a base"}},
      {"no answer", XrpcCallError::transport(refused),
       {"transport error", "error sending request for url (http://x/)", "Couldn't connect to server",
        "Failed to connect"}},
      {"refresh without a login", XrpcCallError::authentication(AuthFailure::of(AuthFailure::Kind::NoAuthentication)),
       {"auth error: No authentication provided, but endpoint requires auth"}},
      {"refresh refused",
       XrpcCallError::authentication(AuthFailure::of(AuthFailure::Kind::RefreshFailed),
                                     "com.atproto.server.refreshSession"),
       {"auth error: Token refresh failed"}},
      {"refresh answered 502", XrpcCallError::http_status(502, "upstream"),
       {"HTTP 502 Bad Gateway", "HTTP 502 Bad Gateway:\nupstream"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(chain(to_error(row.error)), row.parts);
  }
}

TEST(XrpcErrorObject, NameIsReadOnlyFromTheGenericErrorObject) {
  // The name is read from an object's "error" member, and extra members are ignored.
  EXPECT_EQ(atproto::xrpc_error_name(R"({"error":"ExpiredToken","message":"m"})"), "ExpiredToken");
  EXPECT_EQ(atproto::xrpc_error_name(R"({"error":"ExpiredToken","extra":[1]})"), "ExpiredToken");
  // A missing member, a body that is not an object and an empty text each give no name.
  EXPECT_EQ(atproto::xrpc_error_name(R"({"message":"m"})"), std::nullopt);
  EXPECT_EQ(atproto::xrpc_error_name(R"("ExpiredToken")"), std::nullopt);
  EXPECT_EQ(atproto::xrpc_error_name(""), std::nullopt);
}

}  // namespace
