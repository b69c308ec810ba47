// Opens an address in the user's web browser: the command named by the
// BROWSER environment variable when it is set and not empty, else xdg-open,
// given the address as its one argument. The browser is started and left
// running on its own; only whether it could be started is reported.
#pragma once

#include <string>

#include "rt/error.hpp"

namespace atproto::oauth {

rt::Result<void> open_in_browser(std::string url);

}  // namespace atproto::oauth
