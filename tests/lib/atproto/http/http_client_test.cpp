// The HTTP client against loopback servers: TLS verification with and
// without the test CA, error texts, redirects, gzip, what is sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "atproto/http_client.hpp"
#include "http_fake.hpp"
#include "run_task.hpp"
#include "test_ca.hpp"

namespace {

using atproto::HttpClient;
using atproto::HttpClientOptions;
using atproto::HttpError;
using atproto::HttpRequest;
using atproto::HttpResult;
using pellarin::fakes::Answer;
using pellarin::fakes::HttpFake;
using pellarin::fakes::RecordedRequest;
using pellarin::fakes::run_task;
using pellarin::fakes::TestCa;

// Serves /hello, /hop/<n> (redirects n times), /big (a long JSON text).
Answer serve(const RecordedRequest& request) {
  if (request.path == "/hello") return Answer::text(200, "hello from " + request.host);
  if (request.path.starts_with("/hop/")) {
    int left = std::stoi(request.path.substr(5));
    if (left == 0) return Answer::text(200, "landed");
    Answer moved = Answer::text(302, "");
    moved.headers.emplace_back("Location", "/hop/" + std::to_string(left - 1));
    return moved;
  }
  if (request.path == "/big") return Answer::json(200, std::string(20000, 'x'));
  if (request.path == "/echo") {
    return Answer::text(201, request.method + " " + request.header("X-Test").value_or("-") + " " + request.body);
  }
  return Answer::text(404, "Not Found");
}

class HttpClientTest : public testing::Test {
 protected:
  void SetUp() override {
    ca_file_ = std::filesystem::temp_directory_path() /
               ("pellarin-http-test-ca-" + std::to_string(getpid()) + ".pem");
    ca_.write_certificate(ca_file_.string());
  }
  void TearDown() override { std::filesystem::remove(ca_file_); }

  HttpClient trusting_client() { return HttpClient(HttpClientOptions{ca_file_.string(), {}}); }

  TestCa ca_;
  std::filesystem::path ca_file_;
  HttpFake tls_{serve, ca_.issue({"localhost"})};
  HttpFake plain_{serve};
};

HttpResult get(HttpClient& client, std::string url) {
  return run_task(client.send(HttpRequest{"GET", std::move(url), {}, {}}));
}

TEST_F(HttpClientTest, TlsSucceedsWithTheTestCa) {
  auto client = trusting_client();
  auto result = get(client, "https://localhost:" + std::to_string(tls_.port()) + "/hello");
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "hello from localhost:" + std::to_string(tls_.port()));
}

TEST_F(HttpClientTest, TlsFailsVerificationWithoutTheTestCa) {
  HttpClient client;
  std::string url = "https://localhost:" + std::to_string(tls_.port()) + "/hello";
  auto result = get(client, url);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, HttpError::Kind::Tls);
  EXPECT_EQ(result.error().message, "error sending request for url (" + url + ")");
  ASSERT_FALSE(result.error().causes.empty());
  EXPECT_TRUE(result.error().text().starts_with("error sending request for url (" + url + "): "));
  EXPECT_TRUE(tls_.requests().empty());
}

TEST_F(HttpClientTest, TlsFailsForANameTheCertificateDoesNotCover) {
  // The server is reached, but its certificate names only localhost.
  HttpClientOptions options{ca_file_.string(), {}};
  options.connect_to.push_back("other.pellarin.test:443:127.0.0.1:" + std::to_string(tls_.port()));
  HttpClient client(options);
  auto result = get(client, "https://other.pellarin.test/hello");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, HttpError::Kind::Tls);
}

TEST_F(HttpClientTest, ConnectToSendsANameToALocalServerAndKeepsTheHost) {
  HttpClientOptions options{ca_file_.string(), {}};
  options.connect_to.push_back(":443:127.0.0.1:" + std::to_string(tls_.port()));
  HttpClient client(options);
  auto result = get(client, "https://localhost/hello");
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->body, "hello from localhost");
}

TEST_F(HttpClientTest, ARefusedConnectionIsATransportError) {
  HttpClient client;
  // The port of a server that has just stopped refuses connections.
  int port = 0;
  {
    HttpFake gone(serve);
    port = gone.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hello";
  auto result = get(client, url);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, HttpError::Kind::Connect);
  EXPECT_EQ(result.error().message, "error sending request for url (" + url + ")");
  EXPECT_EQ(result.error().causes.front(), "Couldn't connect to server");
}

TEST_F(HttpClientTest, FollowsAtMostTenRedirects) {
  HttpClient client;
  std::string base = plain_.base_url();
  auto ten = get(client, base + "/hop/10");
  ASSERT_TRUE(ten.has_value()) << ten.error().text();
  EXPECT_EQ(ten->body, "landed");

  auto eleven = get(client, base + "/hop/11");
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().kind, HttpError::Kind::Redirect);
  EXPECT_EQ(eleven.error().message, "error sending request for url (" + base + "/hop/11)");
}

TEST_F(HttpClientTest, ARequestThatKeepsItsBodyHomeGetsTheRedirectAsItsAnswer) {
  HttpClient client;
  HttpRequest request("POST", plain_.base_url() + "/hop/1", {}, "code=secret");
  request.redirects = HttpRequest::Redirects::NotFollowed;
  auto result = run_task(client.send(std::move(request)));
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->status, 302);
  EXPECT_EQ(plain_.requests().size(), 1u);
}

TEST_F(HttpClientTest, AsksForGzipAndDecodesIt) {
  HttpClient client;
  auto result = get(client, plain_.base_url() + "/big");
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->header("content-encoding"), "gzip");  // the server did compress
  EXPECT_EQ(result->body, "\"" + std::string(20000, 'x') + "\"");
  EXPECT_EQ(plain_.requests().back().header("Accept-Encoding"), "gzip");
}

TEST_F(HttpClientTest, SendsMethodHeadersAndBody) {
  HttpClient client;
  HttpRequest request{"POST", plain_.base_url() + "/echo", {{"X-Test", "yes"}}, R"({"a":1})"};
  auto result = run_task(client.send(request));
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->body, R"(POST yes {"a":1})");
  // The same client sends again over its kept connection.
  auto again = run_task(client.send(HttpRequest{"PUT", plain_.base_url() + "/echo", {}, "x"}));
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->body, "PUT - x");
}

TEST(HttpStatusText, GivesTheReasonPhraseOrTheUnknownMarker) {
  EXPECT_EQ(atproto::http_status_text(404), "404 Not Found");
  EXPECT_EQ(atproto::http_status_text(200), "200 OK");
  EXPECT_EQ(atproto::http_status_text(502), "502 Bad Gateway");
  EXPECT_EQ(atproto::http_status_text(299), "299 <unknown status code>");
}

}  // namespace
