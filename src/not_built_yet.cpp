// Routines whose implementation has not landed yet. Each fails honestly.
#include "authorized_keys.hpp"
#include "login.hpp"
#include "pds_lookup.hpp"

namespace pellarin {

asio::awaitable<rt::Result<void>> authorized_key_command(std::string, std::vector<UserMapping>,
                                                         std::vector<std::string>,
                                                         std::vector<std::string>) {
  co_return rt::fail("authorized-key-command is not built yet");
}

AppPasswordSession new_unauthenticated_session() { return {}; }

void point_session_at_pds(AppPasswordSession& session, std::string endpoint) {
  session.endpoint = std::move(endpoint);
}

asio::awaitable<rt::Result<AppPasswordSession>> log_in_with_app_password(std::string, std::string,
                                                                         std::string) {
  co_return rt::fail("app-password login is not built yet");
}

asio::awaitable<rt::Result<OAuthSession>> log_in_with_oauth(std::string, std::string) {
  co_return rt::fail("OAuth login is not built yet");
}

}  // namespace pellarin
