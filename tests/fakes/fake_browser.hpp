// A fake web browser for the OAuth login: it opens the authorization
// address (the fake authorization server consents at once and redirects),
// then follows the redirect to the loopback callback server, and reports
// every answer it saw. Plain HTTP on loopback only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pellarin::fakes {

struct BrowseOptions {
  // Before the real callback, tries requests the callback server must
  // refuse: the callback without `iss` (500), a POST to it, the root path
  // and the path with a trailing slash (404).
  bool probe_callback = false;
  // Replaces the callback's `state` (a callback for no pending login).
  std::optional<std::string> replace_state;
};

// One line per request: "<what> <status> <content type>|<body>", e.g.
// "callback 200 text/plain; charset=utf-8|Logged in!". A request that got
// no answer reads "<what> failed".
std::vector<std::string> browse(const std::string& url, const BrowseOptions& options);

}  // namespace pellarin::fakes
