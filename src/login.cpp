// The app-password road: a session without login for `get` and `akc`, or a
// login with createSession at the PDS the lookup found.
#include "login.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "network_settings.hpp"
#include "pellarin/settings.hpp"
#include "rt/try.hpp"

namespace pellarin {

AppPasswordSession new_unauthenticated_session() {
  // Each session gets its own HTTP client built from http_client_options. Its calls go to
  // settings::default_service until point_session_at_pds changes the endpoint.
  return AppPasswordSession(std::make_unique<atproto::HttpClient>(http_client_options()),
                            std::string(settings::default_service));
}

void point_session_at_pds(AppPasswordSession& session, std::string endpoint) {
  session.set_endpoint(std::move(endpoint));
}

asio::awaitable<rt::Result<AppPasswordSession>> log_in_with_app_password(std::string endpoint,
                                                                         std::string identifier,
                                                                         std::string password) {
  // A fresh session per login, pointed at the endpoint exactly as given.
  AppPasswordSession session = new_unauthenticated_session();
  point_session_at_pds(session, std::move(endpoint));
  // No session id is passed, so the login starts a new session rather than naming an earlier one.
  std::optional<std::string> no_session_id;
  auto logged_in = co_await atproto::log_in_with_app_password(std::move(session), std::move(identifier),
                                                              std::move(password), std::move(no_session_id));
  RT_CO_TRY(logged_in);
  co_return std::move(*logged_in);
}

}  // namespace pellarin
