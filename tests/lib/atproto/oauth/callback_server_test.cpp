#include "atproto/oauth/callback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cerrno>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

namespace atproto::oauth {
namespace {

using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// The body of every 500 answer; tests compare it byte for byte.
constexpr std::string_view error_page =
    "<h1>Internal Server Error</h1><p>An internal error has occurred on the server.</p>";

struct RawResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool closed_by_server = false;  // else the wait for more timed out

  // With a header sent more than once, find may return any one of its values.
  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// A client socket whose reads give up after 5 s, so that a server that
// never answers or never closes fails the test instead of hanging it.
int connect_to(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_RCVTIMEO makes recv fail after 5 s instead of blocking forever.
  const timeval read_limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Returns -1 when nothing accepts on the port, which the stop test relies on.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` exactly as written and reads the answer until the server
// closes.
RawResponse send_raw(unsigned short port, const std::string& request) {
  RawResponse response;
  const int fd = connect_to(port);
  if (fd < 0) {
    ADD_FAILURE() << "cannot connect to port " << port;
    return response;
  }
  // MSG_NOSIGNAL makes a send to a server that has already closed return an error instead of
  // raising SIGPIPE and killing the test.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string raw;
  char buffer[4096];
  ssize_t got;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) raw.append(buffer, got);
  response.closed_by_server = got == 0;
  ::close(fd);

  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    ADD_FAILURE() << "no complete answer: " << raw;
    return response;
  }
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // The status line begins "HTTP/1.x ", nine characters, so the three-digit code sits at offsets 9
  // to 11.
  response.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    response.headers.emplace(name, line.substr(line.find_first_not_of(' ', colon + 1)));
  }
  response.body = raw.substr(head_end + 4);
  return response;
}

// Sends one request exactly as written, so that the request line reaches the
// server byte for byte, and reads the answer until the server closes.
RawResponse send_request(unsigned short port, const std::string& method, const std::string& target) {
  // Content-Length: 0 and Connection: close leave the server no body or further request to wait
  // for.
  return send_raw(port, method + " " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n");
}

// The descriptors of this process that are TCP sockets on local `port`: the
// server's listening socket and the connections it accepted.
std::vector<int> sockets_on_port(unsigned short port) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    socklen_t size = sizeof address;
    // getsockname fails on descriptors that are not sockets, so those are skipped. The listening
    // socket and every accepted connection share the local port.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port) {
      found.push_back(fd);
    }
  }
  return found;
}

class OAuthCallbackServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, which is read back through address().
    auto started = start_callback_server(io_.get_executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
    ASSERT_TRUE(started) << started.error().text();
    server_.emplace(std::move(*started));
    port_ = server_->address().port();
  }

  RawResponse get(const std::string& target) { return send_request(port_, "GET", target); }

  // Runs the login's side of the channel until a message or the deadline.
  std::optional<CallbackParameters> receive(std::chrono::milliseconds wait) {
    std::optional<CallbackParameters> received;
    // The coroutine runs only inside io_.run(), and the handler rethrows any exception so it fails
    // the test. restart is needed because an earlier run in the same test leaves io_ stopped.
    asio::co_spawn(io_, receive_callback_parameters(server_->callbacks(), std::chrono::steady_clock::now() + wait),
                   [&](std::exception_ptr error, rt::Result<std::optional<CallbackParameters>> result) {
                     if (error) std::rethrow_exception(error);
                     EXPECT_TRUE(result) << result.error().text();
                     if (result) received = std::move(*result);
                   });
    io_.restart();
    io_.run();
    return received;
  }

  void expect_error_page(const RawResponse& response) {
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(response.body, error_page);
  }

  asio::io_context io_;
  // Optional so a test can destroy the server partway through with reset.
  std::optional<CallbackServer> server_;
  unsigned short port_ = 0;
};

TEST_F(OAuthCallbackServerTest, ListensOnTheLoopbackOnly) {
  EXPECT_EQ(server_->address().address().to_string(), "127.0.0.1");
  EXPECT_NE(port_, 0);
  EXPECT_EQ(server_->address_text(), "127.0.0.1:" + std::to_string(port_));
}

TEST_F(OAuthCallbackServerTest, ACompleteCallbackIsHandedOverAndAnsweredLoggedIn) {
  // The query shows that + decodes to a space, %2B to a plus and a trailing lone % stays as it is.
  // The first of two state values wins, and unknown parameters are ignored.
  auto response =
      get("/oauth/callback?state=a+b%2Bc&code=x%3Dy%&iss=https%3A%2F%2Fauth.example&state=second&other=1");

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "Logged in!");
  EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
  // "Logged in!" is ten bytes.
  EXPECT_EQ(response.header("content-length"), "10");
  EXPECT_THAT(response.header("date").value_or(""),
              MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));
  EXPECT_TRUE(response.header("server"));

  EXPECT_EQ(receive(5s), (CallbackParameters{"a b+c", "x=y%", "https://auth.example"}));
}

TEST_F(OAuthCallbackServerTest, ACallbackWithoutOneOfItsParametersGetsTheErrorPage) {
  // Parameter names are case-sensitive, so "State" does not supply state.
  for (const char* target : {"/oauth/callback?state=s&code=c", "/oauth/callback?code=c&iss=i",
                             "/oauth/callback?state=s&iss=i", "/oauth/callback", "/oauth/callback?",
                             "/oauth/callback?State=s&code=c&iss=i"}) {
    SCOPED_TRACE(target);
    expect_error_page(get(target));
  }
  // Empty values still count as present. This is the only request here that reached the channel,
  // so receive gets it first.
  EXPECT_EQ(get("/oauth/callback?state=&code=&iss=").status, 200) << "empty values are present";
  EXPECT_EQ(receive(5s), (CallbackParameters{"", "", ""})) << "refused requests sent nothing";
}

TEST_F(OAuthCallbackServerTest, EverythingElseIsNotFoundWithAnEmptyBody) {
  const std::string query = "?state=s&code=c&iss=i";
  // Methods other than GET, a trailing slash, other letter case, and an encoded slash or question
  // mark all miss the route. The path is compared as sent, not percent-decoded.
  const std::pair<const char*, std::string> rows[] = {
      {"POST", "/oauth/callback" + query}, {"HEAD", "/oauth/callback" + query},
      {"PUT", "/oauth/callback" + query},  {"GET", "/"},
      {"GET", "/oauth/callback/" + query}, {"GET", "/OAuth/Callback" + query},
      {"GET", "/oauth%2Fcallback" + query}, {"GET", "/oauth/callback%3F" + query},
  };
  for (const auto& [method, target] : rows) {
    SCOPED_TRACE(std::string(method) + " " + target);
    auto response = send_request(port_, method, target);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "");
    EXPECT_FALSE(response.header("content-type"));
  }
  EXPECT_EQ(receive(50ms), std::nullopt);
}

TEST_F(OAuthCallbackServerTest, AFullChannelRefusesFurtherCallbacks) {
  // Nothing receives while these are answered, so five callbacks fill the channel and the sixth
  // finds it full and gets the error page.
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(get("/oauth/callback?state=" + std::to_string(i) + "&code=c&iss=i").status, 200);
  }
  expect_error_page(get("/oauth/callback?state=6&code=c&iss=i"));
  EXPECT_EQ(receive(5s)->state, "1") << "the first callback is the one the login gets";
}

TEST_F(OAuthCallbackServerTest, ACallbackNobodyReceivesAnyMoreIsRefused) {
  // Closing the channel makes the server refuse callbacks, and makes a receive end at once with
  // nothing.
  server_->callbacks()->close();
  expect_error_page(get("/oauth/callback?state=s&code=c&iss=i"));
  EXPECT_EQ(receive(5s), std::nullopt) << "a closed channel ends the wait";
}

TEST_F(OAuthCallbackServerTest, WaitingEndsWithNothingAtTheDeadline) {
  // Once the wait has ended at its deadline, the channel takes no more, so the late callback gets
  // the error page and a later receive finds nothing.
  EXPECT_EQ(receive(20ms), std::nullopt);
  expect_error_page(get("/oauth/callback?state=late&code=c&iss=i"));
  EXPECT_EQ(receive(5s), std::nullopt) << "nothing is queued once the login stopped waiting";
}

TEST_F(OAuthCallbackServerTest, AWaitingLoginIsWokenByTheCallback) {
  // The request arrives from another thread 20 ms after receive has begun waiting, so the waiting
  // login must be woken rather than find a queued value.
  std::thread browser([port = port_] {
    std::this_thread::sleep_for(20ms);
    send_request(port, "GET", "/oauth/callback?state=s&code=c&iss=i");
  });
  EXPECT_EQ(receive(10s), (CallbackParameters{"s", "c", "i"}));
  browser.join();
}

TEST_F(OAuthCallbackServerTest, AnOccupiedPortCannotBeShared) {
  // Binding the same address and port again fails, and the error text carries the system's message
  // and errno.
  auto second = start_callback_server(io_.get_executor(), server_->address());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Could not start server: Address already in use (os error 98)");
}

TEST_F(OAuthCallbackServerTest, StopReleasesThePort) {
  server_->stop();
  // A second stop is harmless.
  server_->stop();
  EXPECT_EQ(connect_to(port_), -1) << "nothing accepts after the stop";
  // After the stop the same port can be bound again by a new server, which answers there.
  auto again = start_callback_server(io_.get_executor(), server_->address());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(send_request(port_, "GET", "/").status, 404);
}

TEST_F(OAuthCallbackServerTest, EveryAnswerSaysItsLengthAndTheServerCloses) {
  // The rows cover a success, a missing parameter, an HTTP/1.0 request without Host, and a request
  // line with no target or version. Each answer must give its length, Connection: close, a date
  // and a server name containing "atproto".
  const std::pair<std::string, int> rows[] = {
      {"GET /oauth/callback?state=s&code=c&iss=i HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"GET /oauth/callback?state=s HTTP/1.1\r\nHost: x\r\n\r\n", 500},
      {"GET / HTTP/1.0\r\n\r\n", 404},
      {"GET\r\n\r\n", 400},
  };
  for (const auto& [request, status] : rows) {
    SCOPED_TRACE(request);
    auto response = send_raw(port_, request);
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.header("content-length"), std::to_string(response.body.size()));
    EXPECT_EQ(response.header("connection"), "close");
    EXPECT_TRUE(response.header("date"));
    EXPECT_NE(response.header("server").value_or("").find("atproto"), std::string::npos);
    EXPECT_TRUE(response.closed_by_server) << "one request per connection";
  }
}

TEST_F(OAuthCallbackServerTest, AMalformedOrOverlongHeadIsABadRequestAndSendsNothing) {
  const std::string callback = "GET /oauth/callback?state=s&code=c&iss=i";
  // Each malformed head gets a 400 with an empty body and a close, and nothing reaches the
  // channel.
  const std::pair<const char*, std::string> rows[] = {
      {"no blanks in the request line", "NONSENSE\r\n\r\n"},
      {"no version", callback + "\r\n\r\n"},
      {"not HTTP/1", callback + " HTTP/2.0\r\n\r\n"},
      {"empty target", "GET  HTTP/1.1\r\n\r\n"},
      {"control byte in the target", "GET /oauth/callback?state=s\x01&code=c&iss=i HTTP/1.1\r\n\r\n"},
      {"header line without a colon", callback + " HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n"},
      {"folded header line", callback + " HTTP/1.1\r\nHost: a\r\n b\r\n\r\n"},
      {"head over 8 KiB", callback + " HTTP/1.1\r\nX-Fill: " + std::string(9000, 'a') + "\r\n\r\n"},
  };
  for (const auto& [what, request] : rows) {
    SCOPED_TRACE(what);
    auto response = send_raw(port_, request);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, "");
    EXPECT_FALSE(response.header("content-type"));
    EXPECT_TRUE(response.closed_by_server);
  }
  EXPECT_EQ(receive(50ms), std::nullopt);
}

TEST_F(OAuthCallbackServerTest, AHeadOfExactly8KiBIsRead) {
  const std::string start = "GET /oauth/callback?state=s&code=c&iss=i HTTP/1.1\r\nX-Fill: ";
  const std::string end = "\r\n\r\n";
  // The fill makes the head exactly 8192 bytes, counting the closing blank line; one more byte is
  // refused with a 400.
  const std::string fill(8 * 1024 - start.size() - end.size(), 'a');
  EXPECT_EQ(send_raw(port_, start + fill + end).status, 200);
  EXPECT_EQ(send_raw(port_, start + fill + "a" + end).status, 400);
  EXPECT_EQ(receive(5s), (CallbackParameters{"s", "c", "i"}));
}

TEST_F(OAuthCallbackServerTest, AnIdleConnectionHoldsUpNoOtherAndEndsWithTheServer) {
  // This request line never ends, yet a complete request on another connection is still answered
  // meanwhile.
  const int idle = connect_to(port_);
  ASSERT_GE(idle, 0);
  const std::string partial = "GET /oauth/callback?state=idle";
  ASSERT_EQ(::send(idle, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));

  EXPECT_EQ(get("/oauth/callback?state=s&code=c&iss=i").status, 200);
  EXPECT_EQ(receive(5s), (CallbackParameters{"s", "c", "i"}));

  // Destroying the server must end the idle connection, so recv sees either an orderly close or a
  // reset.
  server_.reset();
  char byte;
  const ssize_t got = ::recv(idle, &byte, 1, 0);
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "the connection is still open";
  ::close(idle);
}

TEST_F(OAuthCallbackServerTest, ProgramsWeStartInheritNoSocketOfTheServer) {
  const int client = connect_to(port_);
  ASSERT_GE(client, 0);
  // Accepting happens on the server thread; wait until it has.
  std::vector<int> sockets = sockets_on_port(port_);
  // Polls for up to 5 s, in 10 ms steps, for the server thread to accept.
  for (int i = 0; i < 500 && sockets.size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
    sockets = sockets_on_port(port_);
  }
  ASSERT_EQ(sockets.size(), 2u) << "the listening socket and the accepted connection";
  for (int fd : sockets) {
    SCOPED_TRACE(fd);
    // Both sockets must carry FD_CLOEXEC, so a program the process starts, such as a browser, does
    // not inherit them.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  ::close(client);
}


// Out of descriptors, an event loop cannot make its epoll instance, eventfd
// or timerfd, which Asio reports by throwing: the server's start and the
// login's wait each fail as a value instead. Ends with 0 when both do.
[[noreturn]] void start_and_wait_without_descriptors() {
  asio::io_context io;  // no descriptor of its own until a socket or timer needs one
  // dup returns the lowest free descriptor. With the limit set to that number, every later
  // descriptor the process tries to make fails with EMFILE.
  const int lowest_free = ::dup(STDIN_FILENO);
  ::close(lowest_free);
  const rlimit none_more{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
  // Each failing step exits with its own code from 2 to 5, so the death test's failure shows which
  // step went wrong.
  if (::setrlimit(RLIMIT_NOFILE, &none_more) != 0) std::_Exit(2);

  auto server = start_callback_server(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
  if (server || server.error().text() != "Could not start server: Too many open files (os error 24)") std::_Exit(3);
  // No server could start, so the channel is made directly; waiting on it must still give the
  // system's error as a value, not throw.
  auto channel = std::make_shared<CallbackChannel>(io.get_executor(), callback_channel_capacity);
  std::optional<rt::Result<std::optional<CallbackParameters>>> received;
  asio::co_spawn(io, receive_callback_parameters(channel, std::chrono::steady_clock::now() + 5s),
                 [&](std::exception_ptr error, rt::Result<std::optional<CallbackParameters>> result) {
                   if (error) std::_Exit(4);
                   received = std::move(result);
                 });
  io.run();
  // Only a result that is an error with the EMFILE text passes.
  if (!received || *received || received->error().text() != "Too many open files (os error 24)") std::_Exit(5);
  std::_Exit(0);
}

TEST(CallbackServerWithoutDescriptors, TheStartAndTheWaitFailWithTheSystemsError) {
#ifdef __SANITIZE_ADDRESS__
  // UndefinedBehaviorSanitizer checks a vtable through a pipe of its own, and
  // reports every object as invalid when it cannot make one.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  // EXPECT_EXIT runs the function in a child process, so the lowered limit and _Exit never touch
  // the test process itself.
  EXPECT_EXIT(start_and_wait_without_descriptors(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace atproto::oauth
