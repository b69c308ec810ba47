// The OAuth loopback login of `get --oauth` and `put --oauth`, and the
// settings it runs with: which port the callback server takes and how long
// the browser has to come back are this program's choice, not the protocol's.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "atproto/oauth/session.hpp"
#include "rt/error.hpp"

namespace pellarin {

// How the loopback login runs its callback server.
struct LoopbackSettings {
  std::string host;                   // goes into the redirect URI
  std::optional<std::uint16_t> port;  // none: any free port
  bool open_browser = true;
  std::uint64_t timeout_ms = 0;  // how long to wait for the callback
};

// Host "127.0.0.1", the fixed port 4000, open the browser, five minutes.
LoopbackSettings loopback_defaults();

// A session obtained through the OAuth loopback login.
using atproto::oauth::OAuthSession;

// Logs in anew through the browser with the loopback defaults; the session
// is kept in the store file.
asio::awaitable<rt::Result<OAuthSession>> log_in_with_oauth(std::string store, std::string handle);

}  // namespace pellarin
