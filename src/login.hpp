// The ways `get` and `put` obtain a session: none, an app password (given or
// prompted), or the OAuth loopback login.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "rt/error.hpp"

namespace pellarin {

// A session pointed at a PDS, with or without an app-password login.
struct AppPasswordSession {
  std::string endpoint;
};

// A session obtained through the OAuth loopback login.
struct OAuthSession {};

AppPasswordSession new_unauthenticated_session();
void point_session_at_pds(AppPasswordSession& session, std::string endpoint);

asio::awaitable<rt::Result<AppPasswordSession>> log_in_with_app_password(std::string endpoint,
                                                                         std::string identifier,
                                                                         std::string password);

// Logs in anew through the browser; the session is kept in the store file.
asio::awaitable<rt::Result<OAuthSession>> log_in_with_oauth(std::string store, std::string handle);

}  // namespace pellarin
