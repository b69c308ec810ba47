#include "atproto/oauth/callback_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

namespace atproto::oauth {
namespace {

using namespace std::chrono_literals;

constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

// A browser's request head is well under a kilobyte; anything near this is
// not a browser.
constexpr std::size_t max_head_size = 8 * 1024;
// One deadline for a whole exchange, so an idle or slow peer cannot keep its
// connection forever.
constexpr auto connection_time_limit = 10s;
// How long the accept loop rests when the process is out of descriptors.
constexpr auto accept_retry_pause = 100ms;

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

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

struct RequestLine {
  std::string_view method;
  std::string_view target;
};

// The method and target of a request head (ending in its empty line);
// nothing unless it is an HTTP/1.x request line followed by "name: value"
// header lines.
std::optional<RequestLine> parse_request_head(std::string_view head) {
  const auto line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::string_view line = head.substr(0, line_end);
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const RequestLine request{line.substr(0, first), line.substr(first + 1, second - first - 1)};
  const std::string_view version = line.substr(second + 1);
  if (!is_token(request.method) || request.target.empty()) return std::nullopt;
  for (char c : request.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  if (version.size() != 8 || !version.starts_with("HTTP/1.") || version[7] < '0' || version[7] > '9') {
    return std::nullopt;
  }
  for (std::string_view rest = head.substr(line_end + 2); !rest.starts_with("\r\n");) {
    const auto end = rest.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view field = rest.substr(0, end);
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || !is_token(field.substr(0, colon))) return std::nullopt;
    rest.remove_prefix(end + 2);
  }
  return request;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    default: return "Internal Server Error";
  }
}

struct Answer {
  int status = 0;
  std::string_view content_type;  // none when empty
  std::string_view body;
};

// The whole response: HTTP/1.1 asks an origin server for a Date, and every
// connection answers one request only.
std::string http_response(const Answer& answer, std::time_t now) {
  std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " ";
  text += reason_phrase(answer.status);
  text += "\r\n";
  if (!answer.content_type.empty()) {
    text += "Content-Type: ";
    text += answer.content_type;
    text += "\r\n";
  }
  text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  text += "Date: " + http_date(now) + "\r\n";
  text += "Server: atproto-oauth-callback\r\n";
  text += "Connection: close\r\n\r\n";
  text += answer.body;
  return text;
}

rt::Error could_not_start(int error) { return rt::Error::from_os(error).context("Could not start server"); }

}  // namespace

struct CallbackServer::State {
  asio::io_context io{1};
  asio::ip::tcp::acceptor acceptor{io};
  std::shared_ptr<CallbackChannel> channel;
  asio::ip::tcp::endpoint address;
  std::thread thread;
  std::atomic<bool> stopping{false};
  // stop() reaches the listening socket from any thread; this keeps the
  // server thread from closing it (and the number being reused) meanwhile.
  std::mutex acceptor_mutex;

  Answer answer(std::string_view head) const {
    const auto request = parse_request_head(head);
    if (!request) return {400, {}, {}};
    const std::string_view path = request->target.substr(0, request->target.find('?'));
    if (request->method != "GET" || path != callback_path) return {404, {}, {}};
    auto parameters = callback_parameters(request->target);
    if (!parameters || !channel->try_send(asio::error_code(), std::move(*parameters))) {
      return {500, "text/html; charset=utf-8", error_page};
    }
    return {200, "text/plain; charset=utf-8", "Logged in!"};
  }

  // Accepts with accept4 rather than Asio's accept, so that every connection
  // is close-on-exec from its first moment: the browser we start must not
  // hold it open. The listening socket is non-blocking: accepting until it
  // would block before each wait misses no connection.
  asio::awaitable<void> accept_connections() {
    asio::steady_timer pause(io);
    for (;;) {
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        asio::ip::tcp::socket socket(io);
        asio::error_code assign_error;
        socket.assign(address.protocol(), fd, assign_error);
        if (assign_error) {
          ::close(fd);
          continue;
        }
        // A connection has nobody to report to: it answers or drops the peer.
        asio::co_spawn(io, serve_connection(std::move(socket)), asio::detached);
        continue;
      }
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        auto [waited] = co_await acceptor.async_wait(asio::socket_base::wait_read, no_throw);
        if (waited) break;
        continue;
      }
      if (stopping) break;
      // Out of descriptors or memory: the connection stays queued; try again
      // rather than stop answering the login.
      pause.expires_after(accept_retry_pause);
      co_await pause.async_wait(no_throw);
    }
    close_acceptor();
  }

  asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(io, connection_time_limit);
    std::string head;
    auto head_buffer = asio::dynamic_buffer(head, max_head_size);
    auto reading = asio::async_read_until(socket, head_buffer, "\r\n\r\n", no_throw);
    auto reading_deadline = deadline.async_wait(no_throw);
    auto read = co_await (std::move(reading) || std::move(reading_deadline));
    if (read.index() != 0) co_return;
    const auto [read_error, head_size] = std::get<0>(read);
    Answer answer;
    if (read_error == asio::error::not_found) {
      answer = {400, {}, {}};  // no end of the head within the cap
    } else if (read_error) {
      co_return;  // the peer left before a whole head
    } else {
      answer = this->answer(std::string_view(head).substr(0, head_size));
    }

    const std::string response = http_response(answer, std::time(nullptr));
    auto writing = asio::async_write(socket, asio::buffer(response), no_throw);
    auto writing_deadline = deadline.async_wait(no_throw);
    auto written = co_await (std::move(writing) || std::move(writing_deadline));
    if (written.index() != 0 || std::get<0>(std::get<0>(written))) co_return;

    // Closing with unread bytes would reset the connection, which can destroy
    // the answer on its way; so end our side and let the peer close first.
    asio::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
    std::array<char, 512> sink;
    for (;;) {
      auto draining = socket.async_read_some(asio::buffer(sink), no_throw);
      auto draining_deadline = deadline.async_wait(no_throw);
      auto drained = co_await (std::move(draining) || std::move(draining_deadline));
      if (drained.index() != 0 || std::get<0>(std::get<0>(drained))) break;
    }
  }

  void close_acceptor() {
    std::lock_guard lock(acceptor_mutex);
    asio::error_code ignored;
    acceptor.close(ignored);
  }

  // Safe from any thread and more than once. Shutting the listening socket
  // down refuses new connections at once; the server thread then closes it.
  void stop() {
    if (stopping.exchange(true)) return;
    {
      std::lock_guard lock(acceptor_mutex);
      if (acceptor.is_open()) ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    }
    asio::post(io, [this] { close_acceptor(); });
  }

  // Open connections are abandoned rather than waited for: their coroutines
  // end with the event loop.
  void shut_down() {
    stop();
    io.stop();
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

void CallbackServer::stop() { state_->stop(); }

rt::Result<CallbackServer> start_callback_server(asio::any_io_executor executor,
                                                 asio::ip::tcp::endpoint bind_address) {
  // The server's event loop makes its epoll instance, eventfd and timerfd
  // with the acceptor; Asio throws when the system refuses one of them.
  std::unique_ptr<CallbackServer::State> state;
  try {
    state = std::make_unique<CallbackServer::State>();
  } catch (const std::system_error& e) {
    return rt::fail(could_not_start(e.code().value()));
  }
  state->channel = std::make_shared<CallbackChannel>(executor, callback_channel_capacity);
  CallbackServer::State* self = state.get();

  // Close-on-exec from the start: the browser we start must not inherit it.
  const int fd = ::socket(bind_address.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return rt::fail(could_not_start(errno));
  auto& acceptor = state->acceptor;
  asio::error_code error;
  acceptor.assign(bind_address.protocol(), fd, error);
  if (error) {
    ::close(fd);
    return rt::fail(could_not_start(error.value()));
  }
  // SO_REUSEADDR lets a new login take the port while connections of an old
  // one linger; SO_REUSEPORT is never set, so an occupied port stays refused.
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.native_non_blocking(true, error);
  if (!error) acceptor.bind(bind_address, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) state->address = acceptor.local_endpoint(error);
  if (error) return rt::fail(could_not_start(error.value()));

  asio::co_spawn(self->io, self->accept_connections(), asio::detached);
  try {
    state->thread = std::thread([self] { self->io.run(); });
  } catch (const std::system_error& e) {
    return rt::fail(rt::Error::from_os(e.code().value()).context("failed to spawn thread"));
  }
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

asio::awaitable<rt::Result<std::optional<CallbackParameters>>> receive_callback_parameters(
    std::shared_ptr<CallbackChannel> channel, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);
  // The first timer of an event loop makes its epoll instance, eventfd and
  // timerfd, which the system may refuse (Asio throws then).
  const auto executor = co_await asio::this_coro::executor;
  std::optional<asio::steady_timer> timer;
  try {
    timer.emplace(executor, deadline);
  } catch (const std::system_error& e) {
    channel->close();
    co_return rt::fail(rt::Error::from_os(e.code().value()));
  }
  auto outcome = co_await (channel->async_receive(no_throw) || timer->async_wait(no_throw));
  if (outcome.index() == 0) {
    auto [error, parameters] = std::get<0>(std::move(outcome));
    if (!error) co_return std::optional<CallbackParameters>(std::move(parameters));
  }
  // Past the deadline the login no longer receives: later callbacks are
  // refused rather than queued for nobody. (A cancelled receive also leaves
  // Asio 1.22's buffered channel refusing sends, so close it explicitly.)
  channel->close();
  co_return std::optional<CallbackParameters>();
}

}  // namespace atproto::oauth
