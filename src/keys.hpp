// The key listing over either session kind, which `get` prints and `akc`
// filters, and `get`'s printing of it.
#pragma once

#include <asio/awaitable.hpp>

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atproto/session.hpp"
#include "atproto/xrpc.hpp"
#include "output.hpp"
#include "rt/error.hpp"
#include "rt/try.hpp"
#include "vell_tarvo/ssh_key.hpp"

namespace pellarin {

// ---- listing ----

// The one listRecords query for the key collection of the repository that
// the handle text names (read as an AT identifier: a DID, or a handle
// without a leading "at://" or "@"). Fails, before anything is sent, with
// the identifier's error when the text is neither.
rt::Result<atproto::XrpcRequest> key_listing_request(std::string_view handle_text);

// The keys of the final answer to that query, in the answer's order; the
// call's failure, the answer's error, or the first record that does not read
// as a key fails the whole listing.
rt::Result<std::vector<vell_tarvo::SshKey>> keys_from_listing_answer(atproto::XrpcOutcome answer);

// The key records of the handle text's repository: one page, whatever cursor
// the PDS gives. Prints nothing; the session is borrowed.
template <atproto::SessionKind S>
asio::awaitable<rt::Result<std::vector<vell_tarvo::SshKey>>> list_keys(S& session, std::string handle_text) {
  auto request = key_listing_request(handle_text);
  RT_CO_TRY(request);
  atproto::XrpcOutcome answer = co_await atproto::send_xrpc_request(session, std::move(*request));
  co_return keys_from_listing_answer(std::move(answer));
}

// ---- get ----

// The lines `get` prints, each ending in "\n": "Keys for @" + the handle text
// as typed, then per key "name: " + name, "tags:  " + the tags joined with
// ", ", and "key:  " + the key text as stored (so a stored text that ends in
// a newline gives an empty line after it).
std::vector<std::string> key_listing_lines(std::string_view handle_text, std::span<const vell_tarvo::SshKey> keys);

// Lists and prints; on failure prints nothing, not even the header.
template <atproto::SessionKind S>
asio::awaitable<rt::Result<void>> print_keys(S session, std::string handle_text) {
  auto keys = co_await list_keys(session, handle_text);
  RT_CO_TRY(keys);
  for (const std::string& line : key_listing_lines(handle_text, *keys)) print_stdout(line);
  co_return rt::Result<void>{};
}

}  // namespace pellarin
