// The HTTP client against loopback servers: TLS verification with and
// without the test CA, error texts, redirects, gzip, what is sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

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

// A server that answers one connection with `answer`, written as it stands,
// and closes: for answers no well-behaved server library would write.
class RawAnswerServer {
 public:
  explicit RawAnswerServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string head;
      char buffer[1024];
      for (ssize_t got; head.find("\r\n\r\n") == std::string::npos &&
                        (got = ::recv(connection, buffer, sizeof buffer, 0)) > 0;) {
        head.append(buffer, static_cast<std::size_t>(got));
      }
      (void)::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(connection);
    });
  }
  ~RawAnswerServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(HttpClientTest, AMadeUpLengthEndsAsATransferErrorWithoutReservingIt) {
  // "hello", gzip-compressed, under the largest length a server can write.
  const std::string hello_gzip(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00", 25);
  for (const std::string encoding : {"Content-Encoding: gzip\r\n", ""}) {
    SCOPED_TRACE(encoding.empty() ? "plain" : "gzip");
    RawAnswerServer server("HTTP/1.1 200 OK\r\n" + encoding + "Content-Length: 9223372036854775807\r\n\r\n" +
                           (encoding.empty() ? std::string("hello") : hello_gzip));
    HttpClient client;
    auto result = get(client, server.url());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, HttpError::Kind::Transfer);
    EXPECT_EQ(result.error().causes.front(), "Transferred a partial file");
  }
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
