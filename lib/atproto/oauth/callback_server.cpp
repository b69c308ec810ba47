#include "atproto/oauth/callback_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <httplib.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <thread>

namespace atproto::oauth {
namespace {

constexpr std::string_view error_page =
    "<h1>Internal Server Error</h1><p>An internal error has occurred on the server.</p>";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding: "+" is a blank, then "%XY"
// gives a byte; a "%" without two hex digits stays as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Takes `state`, `code` and `iss` from the query of a raw request target; the
// first occurrence of a name counts.
std::optional<CallbackParameters> callback_parameters(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  std::optional<std::string> state, code, iss;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    std::optional<std::string>* slot = name == "state" ? &state
                                       : name == "code" ? &code
                                       : name == "iss"  ? &iss
                                                        : nullptr;
    if (slot && !*slot) *slot = std::move(value);
  }
  if (!state || !code || !iss) return std::nullopt;
  return CallbackParameters{std::move(*state), std::move(*code), std::move(*iss)};
}

// An HTTP date (IMF-fixdate), written without the C library's locale.
std::string http_date(std::time_t now) {
  static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// Replaces the library's default options, which set SO_REUSEPORT on Linux:
// that would let a second login share port 4000 with the first instead of
// failing. The socket is also kept from programs we start (the browser).
void loopback_socket_options(int fd) {
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The library reports a failed bind as false only; a bind of our own on the
// same address recovers the operating system's reason.
int probe_bind_error(const asio::ip::tcp::endpoint& address) {
  const int fd = ::socket(address.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  loopback_socket_options(fd);
  int error = 0;
  if (::bind(fd, address.data(), static_cast<socklen_t>(address.size())) != 0 || ::listen(fd, 1) != 0) {
    error = errno;
  }
  ::close(fd);
  return error;
}

}  // namespace

struct CallbackServer::State {
  httplib::Server server;
  std::shared_ptr<CallbackChannel> channel;
  asio::ip::tcp::endpoint address;
  std::thread thread;
  std::atomic<bool> thread_done{false};

  void handle(const httplib::Request& request, httplib::Response& response) const {
    const std::string_view target = request.target;
    const std::string_view path = target.substr(0, target.find('?'));
    if (request.method != "GET" || path != callback_path) {
      response.status = 404;
      return;
    }
    auto parameters = callback_parameters(target);
    if (!parameters || !channel->try_send(asio::error_code(), std::move(*parameters))) {
      response.status = 500;
      response.set_content(std::string(error_page), "text/html; charset=utf-8");
      return;
    }
    response.status = 200;
    response.set_content("Logged in!", "text/plain; charset=utf-8");
  }

  void shut_down() {
    server.stop();
    channel->close();
    if (thread.joinable()) thread.join();
  }
};

CallbackServer::CallbackServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
CallbackServer::CallbackServer(CallbackServer&&) noexcept = default;
CallbackServer& CallbackServer::operator=(CallbackServer&& other) noexcept {
  if (this != &other) {
    if (state_) state_->shut_down();
    state_ = std::move(other.state_);
  }
  return *this;
}
CallbackServer::~CallbackServer() {
  if (state_) state_->shut_down();
}

const asio::ip::tcp::endpoint& CallbackServer::address() const { return state_->address; }

std::string CallbackServer::address_text() const {
  const auto& address = state_->address;
  const std::string ip = address.address().to_string();
  const std::string port = std::to_string(address.port());
  return address.address().is_v6() ? "[" + ip + "]:" + port : ip + ":" + port;
}

std::shared_ptr<CallbackChannel> CallbackServer::callbacks() const { return state_->channel; }

void CallbackServer::stop() { state_->server.stop(); }

rt::Result<CallbackServer> start_callback_server(asio::any_io_executor executor,
                                                 asio::ip::tcp::endpoint bind_address) {
  auto state = std::make_unique<CallbackServer::State>();
  state->channel = std::make_shared<CallbackChannel>(executor, callback_channel_capacity);
  CallbackServer::State* self = state.get();

  auto& server = state->server;
  server.set_socket_options(loopback_socket_options);
  server.set_pre_routing_handler([self](const httplib::Request& request, httplib::Response& response) {
    self->handle(request, response);
    return httplib::Server::HandlerResponse::Handled;
  });
  // HTTP/1.1 asks an origin server for a Date; Server names the component.
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
    response.set_header("Date", http_date(std::time(nullptr)));
    response.set_header("Server", "cpp-httplib/" CPPHTTPLIB_VERSION);
  });

  const std::string host = bind_address.address().to_string();
  errno = 0;
  int port = bind_address.port();
  bool bound = false;
  if (port == 0) {
    port = server.bind_to_any_port(host);
    bound = port > 0;
  } else {
    bound = server.bind_to_port(host, port);
  }
  if (!bound) {
    int error = errno;
    if (error == 0) error = probe_bind_error(bind_address);
    rt::Error cause = error != 0 ? rt::Error::from_os(error) : rt::Error("the address could not be bound");
    return rt::fail(std::move(cause).context("Could not start server"));
  }
  state->address = asio::ip::tcp::endpoint(bind_address.address(), static_cast<unsigned short>(port));

  try {
    state->thread = std::thread([self] {
      self->server.listen_after_bind();
      self->thread_done = true;
    });
  } catch (const std::system_error& e) {
    return rt::fail(rt::Error::from_os(e.code().value()).context("failed to spawn thread"));
  }
  // stop() only reaches a server whose accept loop has begun; waiting for it
  // here means a stop sent right after the start is never lost.
  while (!server.is_running() && !state->thread_done) std::this_thread::yield();
  return CallbackServer(std::move(state));
}

std::optional<asio::ip::tcp::endpoint> socket_address_from_text(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned port = 0;
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  asio::error_code error;
  const auto address = asio::ip::make_address(std::string(host), error);
  if (error) return std::nullopt;
  return asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

asio::awaitable<std::optional<CallbackParameters>> receive_callback_parameters(
    std::shared_ptr<CallbackChannel> channel, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto outcome = co_await (channel->async_receive(no_throw) || timer.async_wait(no_throw));
  if (outcome.index() == 0) {
    auto [error, parameters] = std::get<0>(std::move(outcome));
    if (!error) co_return std::move(parameters);
  }
  // Past the deadline the login no longer receives: later callbacks are
  // refused rather than queued for nobody. (A cancelled receive also leaves
  // Asio 1.22's buffered channel refusing sends, so close it explicitly.)
  channel->close();
  co_return std::nullopt;
}

}  // namespace atproto::oauth
