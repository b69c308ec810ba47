// The app-password sessions of `get`, `put` and `akc`: one without a login,
// or a login with an app password (given or prompted). The OAuth login is
// oauth_login.hpp.
#pragma once

#include <asio/awaitable.hpp>

#include <string>

#include "atproto/app_password_session.hpp"
#include "atproto/session.hpp"
#include "rt/error.hpp"

namespace pellarin {

using atproto::AppPasswordSession;

// A session without a login, with its own HTTP client; until an endpoint is
// set its calls would go to the compiled-in default service.
AppPasswordSession new_unauthenticated_session();

// Points the session's calls at the PDS `endpoint` (a URL text).
void point_session_at_pds(AppPasswordSession& session, std::string endpoint);

// com.atproto.server.createSession at `endpoint` (used as given: no identity
// lookup) with the identifier and password exactly as typed. The failure's
// text is the login error's own, without causes.
asio::awaitable<rt::Result<AppPasswordSession>> log_in_with_app_password(std::string endpoint,
                                                                         std::string identifier,
                                                                         std::string password);

}  // namespace pellarin
