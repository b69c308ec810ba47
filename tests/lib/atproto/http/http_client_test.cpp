// The HTTP client against loopback servers: TLS verification with and
// without the test CA, error texts, redirects, gzip, what is sent.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "atproto/c_libraries.hpp"
#include "atproto/http_client.hpp"
#include "http_fake.hpp"
#include "raw_http_server.hpp"
#include "run_task.hpp"
#include "test_ca.hpp"

namespace {

using atproto::HttpClient;
using atproto::HttpClientOptions;
using atproto::HttpError;
using atproto::HttpRequest;
using atproto::HttpResult;
using pellarin::fakes::Answer;
using pellarin::fakes::gzip_of_zeros;
using pellarin::fakes::HttpFake;
using pellarin::fakes::RawHttpServer;
using pellarin::fakes::RawReply;
using pellarin::fakes::RawRequest;
using pellarin::fakes::RecordedRequest;
using pellarin::fakes::run_task;
using pellarin::fakes::TestCa;

// This is the one cause a too-large answer carries. The limit rows below set their numbers against
// this 8 MiB, that is 8388608 bytes.
const std::string answer_too_large = "answer too large (more than 8 MiB)";

// Serves /hello, /hop/<n> (redirects n times), /redirect?to=URL (a 307 to
// URL), /big (a long JSON text), /echo.
Answer serve(const RecordedRequest& request) {
  // The body echoes the Host header, with the port included when the URL gave one, so tests see
  // which name reached the server.
  if (request.path == "/hello") return Answer::text(200, "hello from " + request.host);
  if (request.path == "/redirect") {
    Answer moved = Answer::text(307, "moved");
    // A request without to= gets an empty Location.
    moved.headers.emplace_back("Location", request.param("to").value_or(""));
    return moved;
  }
  if (request.path.starts_with("/hop/")) {
    // /hop/3 answers 302 to /hop/2, and so on until /hop/0 lands: n redirects in all.
    int left = std::stoi(request.path.substr(5));
    if (left == 0) return Answer::text(200, "landed");
    Answer moved = Answer::text(302, "");
    moved.headers.emplace_back("Location", "/hop/" + std::to_string(left - 1));
    return moved;
  }
  // A 20000-character JSON string, long enough that this fake gzips it, as the gzip test checks.
  if (request.path == "/big") return Answer::json(200, std::string(20000, 'x'));
  if (request.path == "/echo") {
    // Status 201 tells an echo apart from a redirect; a missing X-Test shows as -.
    return Answer::text(201, request.method + " " + request.header("X-Test").value_or("-") + " " + request.body);
  }
  return Answer::text(404, "Not Found");
}

class HttpClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps test processes that run at the same time from sharing one CA file.
    // The file is written before any test sends.
    ca_file_ = std::filesystem::temp_directory_path() /
               ("pellarin-http-test-ca-" + std::to_string(getpid()) + ".pem");
    ca_.write_certificate(ca_file_.string());
  }
  void TearDown() override { std::filesystem::remove(ca_file_); }

  // Trusts the test CA through its PEM file; a default HttpClient lacks it and fails TLS
  // verification.
  HttpClient trusting_client() { return HttpClient(HttpClientOptions{ca_file_.string(), {}}); }

  TestCa ca_;
  std::filesystem::path ca_file_;
  // Declared after ca_, so the CA exists when its localhost certificate is issued here. Swapping
  // the two members would use ca_ before it is built.
  HttpFake tls_{serve, ca_.issue({"localhost"})};
  HttpFake plain_{serve};
  HttpFake other_{serve};  // another port of the same host: another origin
};

// A plain GET with no headers and no body, run to completion.
HttpResult get(HttpClient& client, std::string url) {
  return run_task(client.send(HttpRequest{"GET", std::move(url), {}, {}}));
}

TEST_F(HttpClientTest, TlsSucceedsWithTheTestCa) {
  auto client = trusting_client();
  auto result = get(client, "https://localhost:" + std::to_string(tls_.port()) + "/hello");
  ASSERT_TRUE(result.has_value()) << to_error(result.error()).text();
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
  EXPECT_TRUE(to_error(result.error()).text().starts_with("error sending request for url (" + url + "): "));
  // Verification fails during the handshake, so the fake never records a request.
  EXPECT_TRUE(tls_.requests().empty());
}

TEST_F(HttpClientTest, TlsFailsForANameTheCertificateDoesNotCover) {
  // The server is reached, but its certificate names only localhost.
  HttpClientOptions options{ca_file_.string(), {}};
  // Connections for other.pellarin.test on port 443 go to the TLS fake on loopback. The name stays
  // other.pellarin.test, which the localhost certificate does not cover.
  options.connect_to.push_back("other.pellarin.test:443:127.0.0.1:" + std::to_string(tls_.port()));
  HttpClient client(options);
  auto result = get(client, "https://other.pellarin.test/hello");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, HttpError::Kind::Tls);
}

TEST_F(HttpClientTest, ConnectToSendsANameToALocalServerAndKeepsTheHost) {
  HttpClientOptions options{ca_file_.string(), {}};
  // With no host before :443, the rule covers every name on port 443; the server still sees Host
  // localhost, without a port.
  options.connect_to.push_back(":443:127.0.0.1:" + std::to_string(tls_.port()));
  HttpClient client(options);
  auto result = get(client, "https://localhost/hello");
  ASSERT_TRUE(result.has_value()) << to_error(result.error()).text();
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
  // /hop/10 takes exactly ten redirects and still lands; /hop/11 needs an eleventh and fails as a
  // redirect error.
  auto ten = get(client, base + "/hop/10");
  ASSERT_TRUE(ten.has_value()) << to_error(ten.error()).text();
  EXPECT_EQ(ten->body, "landed");

  auto eleven = get(client, base + "/hop/11");
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().kind, HttpError::Kind::Redirect);
  EXPECT_EQ(eleven.error().message, "error sending request for url (" + base + "/hop/11)");
}

TEST_F(HttpClientTest, ARequestThatKeepsItsBodyHomeGetsTheRedirectAsItsAnswer) {
  HttpClient client;
  // Only one request reaches the server, and the 302 comes back as a success.
  HttpRequest request("POST", plain_.base_url() + "/hop/1", {}, "code=secret");
  request.redirects = HttpRequest::Redirects::NotFollowed;
  auto result = run_task(client.send(std::move(request)));
  ASSERT_TRUE(result.has_value()) << to_error(result.error()).text();
  EXPECT_EQ(result->status, 302);
  EXPECT_EQ(plain_.requests().size(), 1u);
}

// A secret (a body, an Authorization or DPoP header) stays within the origin
// it was sent to, and nothing goes from https to plain http; a redirect not
// followed is the answer itself.
TEST_F(HttpClientTest, ARedirectIsFollowedOnlyWhereNoSecretLeavesItsOriginAndNothingLeavesHttps) {
  // The enumerators index target_names and each Kind's followed, so all three must stay in this
  // order.
  enum Target { same_origin, other_port, https_to_http };
  const std::vector<std::string> target_names = {"same origin", "other port", "https to http"};
  struct Kind {
    std::string name;
    std::string method;
    atproto::HttpHeaders headers;
    std::string body;
    std::vector<bool> followed;  // by Target
  };
  // followed lists same origin, other port, then https to http. Only a request with no secret may
  // change origin, and no request goes from https to http.
  const std::vector<Kind> kinds = {
      {"no secret", "GET", {}, "", {true, true, false}},
      {"a body", "POST", {}, R"({"password":"hunter2"})", {true, false, false}},
      {"an Authorization header", "GET", {{"Authorization", "Bearer access"}}, "", {true, false, false}},
      {"a DPoP header", "GET", {{"DPoP", "proof"}}, "", {true, false, false}},
  };
  auto client = trusting_client();
  for (const Kind& kind : kinds) {
    for (Target target : {same_origin, other_port, https_to_http}) {
      SCOPED_TRACE(kind.name + ", " + target_names[target]);
      // Only https_to_http starts on the TLS fake. Every target ends on a plain fake, and other_
      // is used only for other_port.
      HttpFake& from = target == https_to_http ? tls_ : plain_;
      HttpFake& to = target == other_port ? other_ : plain_;
      const std::string location = to.base_url() + "/echo";
      // Clearing all three fakes makes reached speak for this round alone.
      for (HttpFake* server : {&tls_, &plain_, &other_}) server->clear_requests();
      auto result =
          run_task(client.send(HttpRequest{kind.method, from.base_url() + "/redirect?to=" + location, kind.headers,
                                           kind.body}));
      ASSERT_TRUE(result.has_value()) << to_error(result.error()).text();
      const auto sent = to.requests();
      const bool reached =
          std::any_of(sent.begin(), sent.end(), [](const auto& request) { return request.path == "/echo"; });
      if (kind.followed[target]) {
        EXPECT_EQ(result->status, 201);
        // The echo request has no X-Test, so the body is the method, -, and the body; a followed
        // POST kept its body.
        EXPECT_EQ(result->body, kind.method + " - " + kind.body);
        EXPECT_TRUE(reached);
      } else {
        // When the redirect is not followed, the client returns the fake's own 307 with its
        // Location and body unchanged.
        EXPECT_EQ(result->status, 307);
        EXPECT_EQ(result->header("Location"), location);
        EXPECT_EQ(result->body, "moved");
        EXPECT_FALSE(reached);
      }
    }
  }
}

TEST_F(HttpClientTest, AsksForGzipAndDecodesIt) {
  HttpClient client;
  auto result = get(client, plain_.base_url() + "/big");
  ASSERT_TRUE(result.has_value()) << to_error(result.error()).text();
  EXPECT_EQ(result->header("content-encoding"), "gzip");  // the server did compress
  EXPECT_EQ(result->body, "\"" + std::string(20000, 'x') + "\"");
  // The client asks for gzip itself and hands back the decoded text.
  EXPECT_EQ(plain_.requests().back().header("Accept-Encoding"), "gzip");
}

TEST_F(HttpClientTest, AMadeUpLengthEndsAsATransferErrorWithoutReservingIt) {
  // "hello", gzip-compressed, under the largest length a server can write.
  const std::string hello_gzip(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00", 25);
  // Runs once with gzip and once plain, each announcing 9223372036854775807 bytes, the largest
  // signed 64-bit value. The client must fail as too large instead of reserving that much memory.
  for (const std::string encoding : {"Content-Encoding: gzip\r\n", ""}) {
    SCOPED_TRACE(encoding.empty() ? "plain" : "gzip");
    RawHttpServer server([&](const RawRequest&) {
      return RawReply{"HTTP/1.1 200 OK\r\n" + encoding + "Content-Length: 9223372036854775807\r\n\r\n" +
                          (encoding.empty() ? std::string("hello") : hello_gzip),
                      {},
                      true};
    });
    HttpClient client;
    auto result = get(client, server.url());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, HttpError::Kind::Transfer);
    EXPECT_EQ(result.error().causes.front(), answer_too_large);
  }
}

// Answers larger than the limit end as a transfer error as soon as they
// pass it, whatever the server announced and however it is encoded.
TEST_F(HttpClientTest, AnAnswerLargerThanTheLimitFailsAsTooLarge) {
  // 1 << 16 is 65536 bytes, which is 10000 in hex and matches the chunk-size line.
  const std::string chunk_of_a(1 << 16, 'a');
  const std::string chunk = "10000\r\n" + chunk_of_a + "\r\n";
  // 64 << 20 is 64 MiB, eight times the limit.
  const std::string bomb = gzip_of_zeros(std::size_t{64} << 20);
  struct Row {
    std::string name;
    RawReply reply;
  };
  const std::vector<Row> rows = {
      {"endless chunked body",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", [&] { return chunk; }, false}},
      {"endless body without a length", {"HTTP/1.1 200 OK\r\n\r\n", [&] { return chunk_of_a; }, false}},
      {"gzip body that decodes to 64 MiB",
       RawReply::answer(200, bomb, "Content-Encoding: gzip\r\n")},
      {"announced length over the limit",
       {"HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r\n", [&] { return chunk_of_a; }, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawHttpServer server([&](const RawRequest&) { return row.reply; });
    HttpClient client;
    auto result = get(client, server.url() + "/");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, HttpError::Kind::Transfer);
    // There is exactly one cause, whichever way the limit was passed.
    EXPECT_EQ(result.error().causes, std::vector<std::string>{answer_too_large});
  }
  // An answer of exactly the limit is still whole.
  RawHttpServer server([&](const RawRequest&) {
    return RawReply::answer(200, std::string(atproto::max_answer_body_size, 'z'));
  });
  HttpClient client;
  auto result = get(client, server.url() + "/");
  ASSERT_TRUE(result.has_value()) << to_error(result.error()).text();
  EXPECT_EQ(result->body.size(), atproto::max_answer_body_size);
}

// A server that reads a request on a kept connection and closes it without
// answering may have acted on it: a request with a body goes out once and
// fails, while a GET may be tried again on a fresh connection.
TEST_F(HttpClientTest, ARequestWithABodyIsNotSentAgainWhenAKeptConnectionDies) {
  // Both methods meet the same hang-up on the kept connection; only what follows differs.
  for (const std::string method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    RawHttpServer server([](const RawRequest& request) {
      // The first connection answers /first and hangs up on the next request; any later connection
      // answers.
      if (request.target == "/first" || request.connection > 1) return RawReply::answer(200, "ok");
      return RawReply::hang_up();
    });
    HttpClient client;
    auto first = run_task(client.send(HttpRequest{"GET", server.url() + "/first", {}, {}}));
    ASSERT_TRUE(first.has_value()) << to_error(first.error()).text();
    auto second = run_task(client.send(HttpRequest{method, server.url() + "/second", {},
                                                   method == "POST" ? R"({"record":1})" : ""}));
    const auto requests = server.requests();
    if (method == "POST") {
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error().kind, HttpError::Kind::Transfer);
      // These are the first request and the single POST; there was no retry.
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1].body, R"({"record":1})");
    } else {
      ASSERT_TRUE(second.has_value()) << to_error(second.error()).text();
      // The GET went out a second time on a new connection, making three requests in all.
      EXPECT_EQ(requests.size(), 3u);
    }
  }
}

// A 307 asks for the same request at another address: the body goes along.
TEST_F(HttpClientTest, ARedirectThatKeepsTheMethodSendsTheBodyAgain) {
  RawHttpServer server([](const RawRequest& request) {
    // The relative Location resolves against the server's own URL.
    if (request.target == "/old") return RawReply::answer(307, "", "Location: /new\r\n");
    return RawReply::answer(200, request.method + " " + request.body);
  });
  HttpClient client;
  auto result = run_task(client.send(HttpRequest{"POST", server.url() + "/old", {}, "payload"}));
  ASSERT_TRUE(result.has_value()) << to_error(result.error()).text();
  EXPECT_EQ(result->body, "POST payload");
}

TEST_F(HttpClientTest, SendsMethodHeadersAndBody) {
  HttpClient client;
  HttpRequest request{"POST", plain_.base_url() + "/echo", {{"X-Test", "yes"}}, R"({"a":1})"};
  auto result = run_task(client.send(request));
  ASSERT_TRUE(result.has_value()) << to_error(result.error()).text();
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->body, R"(POST yes {"a":1})");
  // The same client sends again over its kept connection.
  auto again = run_task(client.send(HttpRequest{"PUT", plain_.base_url() + "/echo", {}, "x"}));
  ASSERT_TRUE(again.has_value()) << to_error(again.error()).text();
  EXPECT_EQ(again->body, "PUT - x");
}

// libcurl's threaded resolver reports a resolver it could not start as
// ENOMEM, also when its socketpair was refused for want of descriptors: out
// of descriptors, the transfer fails with the system's error instead of
// ending as memory that ran out. Ends with 0 when it does.
[[noreturn]] void resolve_without_descriptors() {
  // With no proxy variables set, the client resolves name.invalid itself, which is the step that
  // needs the resolver thread.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  // Each failing step exits with its own code, 2 to 5, so the expected 0 means every step passed.
  if (!atproto::start_c_libraries()) std::_Exit(2);
  HttpClient client;
  // dup returns the lowest free descriptor. Closing it and capping RLIMIT_NOFILE at that number
  // leaves every allowed descriptor number already open, so the next open fails with EMFILE. The
  // client was built before the cap.
  const int lowest_free = ::dup(STDIN_FILENO);
  ::close(lowest_free);
  const rlimit none_more{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
  if (::setrlimit(RLIMIT_NOFILE, &none_more) != 0) std::_Exit(3);
  const HttpResult result = client.send_blocking(HttpRequest{"GET", "http://name.invalid/", {}, {}});
  if (result) std::_Exit(4);
  const auto& causes = result.error().causes;
  // os error 24 is EMFILE; this text must appear among the causes, instead of an out-of-memory
  // cause.
  if (std::find(causes.begin(), causes.end(), "Too many open files (os error 24)") == causes.end()) std::_Exit(5);
  std::_Exit(0);
}

TEST(HttpClientWithoutDescriptors, AResolverThatCannotStartIsTheSystemsErrorNotMemory) {
  // EXPECT_EXIT runs the function in a child process, so the lowered limit and the unset proxy
  // variables stay out of the other tests.
  EXPECT_EXIT(resolve_without_descriptors(), testing::ExitedWithCode(0), "");
}

TEST(HttpStatusText, GivesTheReasonPhraseOrTheUnknownMarker) {
  EXPECT_EQ(atproto::http_status_text(404), "404 Not Found");
  EXPECT_EQ(atproto::http_status_text(200), "200 OK");
  EXPECT_EQ(atproto::http_status_text(502), "502 Bad Gateway");
  // A status with no known reason phrase gets the marker after its number.
  EXPECT_EQ(atproto::http_status_text(299), "299 <unknown status code>");
}

}  // namespace
