// The OAuth loopback login of `get --oauth` and `put --oauth`: a callback
// server on 127.0.0.1:4000, the authorization address printed and opened in
// the browser, five minutes for the browser to come back, and the tokens
// saved in the session store file. Every run logs in anew.
#include "oauth_login.hpp"

#include <asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "atproto/oauth/browser.hpp"
#include "atproto/oauth/callback_server.hpp"
#include "atproto/oauth/client.hpp"
#include "atproto/oauth/store.hpp"
#include "network_settings.hpp"
#include "output.hpp"
#include "rt/try.hpp"

namespace pellarin {

namespace oauth = atproto::oauth;

LoopbackSettings loopback_defaults() { return LoopbackSettings{"127.0.0.1", 4000, true, 300000}; }

asio::awaitable<rt::Result<OAuthSession>> log_in_with_oauth(std::string store_path, std::string handle) {
  auto store = oauth::open_session_store_file(std::move(store_path));
  RT_CO_TRY(store);
  auto client = oauth::new_oauth_client(std::move(*store),
                                        std::make_shared<atproto::IdentityResolver>(new_identity_resolver()),
                                        std::make_shared<atproto::HttpClient>(http_client_options()));

  const LoopbackSettings settings = loopback_defaults();
  // Only this machine may reach the callback (RFC 8252 section 8.3), so the
  // server listens on the loopback address, not on every interface.
  auto bind_address = oauth::socket_address_from_text("127.0.0.1:" + std::to_string(settings.port.value_or(0)));
  if (!bind_address) co_return rt::fail("invalid loopback host/port");
  auto server = oauth::start_callback_server(co_await asio::this_coro::executor, *bind_address);
  RT_CO_TRY(server);
  print_stdout("Listening on " + server->address_text() + "\n");

  const std::string redirect_uri = oauth::loopback_redirect_uri(settings.host, server->address().port());
  oauth::AuthorizationOptions options;
  std::vector<std::string> scopes = options.scopes.empty() ? client->metadata().scopes : options.scopes;
  auto loopback = oauth::new_loopback_oauth_client(
      *client, oauth::loopback_client_metadata({redirect_uri}, std::move(scopes)));

  auto address = co_await oauth::begin_oauth_authorization(loopback, handle, std::move(options));
  RT_CO_TRY(address);
  print_stdout("To authenticate with your PDS, visit:\n" + *address + "\n\n");
  // The user can still follow the printed address when no browser starts.
  if (settings.open_browser) (void)oauth::open_in_browser(*address);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.timeout_ms);
  auto parameters = co_await oauth::receive_callback_parameters(server->callbacks(), deadline);
  server->stop();
  RT_CO_TRY(parameters);
  if (!*parameters) co_return rt::fail("timeout");

  auto record = co_await oauth::finish_oauth_authorization(loopback, std::move(**parameters));
  RT_CO_TRY(record);
  co_return oauth::new_oauth_session(std::move(loopback), std::move(*record));
}

}  // namespace pellarin
