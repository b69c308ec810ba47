// The loopback server that receives the browser's redirect at the end of an
// OAuth login (RFC 8252). A small HTTP/1.1 server on Asio: one thread of its
// own runs its event loop, each connection is a coroutine there, and each
// answers one request, then closes. The handler never waits: it offers the
// callback's `state`, `code` and `iss` to a bounded channel that the login
// reads from its own executor, and answers at once.
//
// GET /oauth/callback with all three parameters: 200 "Logged in!".
// The same without one of them, or when the channel is full or nobody
// receives any more: 500 with a small HTML page. A request head that is not
// HTTP/1.x or longer than 8 KiB: 400. Anything else: 404.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "atproto/oauth/client.hpp"
#include "rt/error.hpp"

namespace atproto::oauth {

using CallbackChannel =
    asio::experimental::concurrent_channel<void(asio::error_code, CallbackParameters)>;

inline constexpr std::size_t callback_channel_capacity = 5;
inline constexpr std::string_view callback_path = "/oauth/callback";

// A running callback server. Destroying it stops the server, closes the
// channel and joins the server thread.
class CallbackServer {
 public:
  CallbackServer(CallbackServer&&) noexcept;
  CallbackServer& operator=(CallbackServer&&) noexcept;
  ~CallbackServer();

  // The address the server listens on (the bound port when 0 was asked for).
  const asio::ip::tcp::endpoint& address() const;
  // The address written as IP:port, e.g. "127.0.0.1:4000".
  std::string address_text() const;

  // The receiving end for the login.
  std::shared_ptr<CallbackChannel> callbacks() const;

  // Tells the server thread to end: no new connection is accepted. Does not
  // wait for the thread; safe to call more than once.
  void stop();

 private:
  struct State;
  explicit CallbackServer(std::unique_ptr<State> state);
  friend rt::Result<CallbackServer> start_callback_server(asio::any_io_executor executor,
                                                          asio::ip::tcp::endpoint bind_address);

  std::unique_ptr<State> state_;
};

// Binds `bind_address` (port 0: any free port), listens, and starts serving on
// a thread of its own; the server listens when this returns. The channel's
// completions run on `executor`. Fails with "Could not start server" and the
// operating system's error as its cause when its socket or its event loop
// cannot be made (an occupied port gives "Could not start server: Address
// already in use (os error 98)", a process out of descriptors "Could not
// start server: Too many open files (os error 24)"), or with "failed to spawn
// thread" and its cause.
rt::Result<CallbackServer> start_callback_server(asio::any_io_executor executor,
                                                 asio::ip::tcp::endpoint bind_address);

// "IP:port" (an IPv6 address in brackets) as a socket address; nothing when
// the text is not of that form.
std::optional<asio::ip::tcp::endpoint> socket_address_from_text(std::string_view text);

// Waits for the first callback parameters on `channel` until `deadline`.
// Gives nothing when the deadline passes first (the channel is then closed,
// so later callbacks are refused) or the channel is closed. Fails with the
// operating system's error when the system refuses the descriptors of the
// executor's timer (its event loop's first).
asio::awaitable<rt::Result<std::optional<CallbackParameters>>> receive_callback_parameters(
    std::shared_ptr<CallbackChannel> channel, std::chrono::steady_clock::time_point deadline);

}  // namespace atproto::oauth
