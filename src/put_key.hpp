// `put`: the key file's checks, the key record built from it, and its
// creation in the logged-in account's repository (com.atproto.repo.createRecord,
// repo.hpp), written once over the session kind.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atproto/datetime.hpp"
#include "atproto/repo.hpp"
#include "atproto/session.hpp"
#include "output.hpp"
#include "rt/error.hpp"
#include "rt/try.hpp"
#include "vell_tarvo/ssh_key.hpp"

namespace pellarin {

// ---- the key file ----

// The largest key file read: far above any OpenSSH public key line (a
// 16384-bit RSA key is under 3 KB, a certificate a few KB), low enough that
// a file named by mistake (/dev/zero, a disk image) ends the read at once.
inline constexpr std::size_t max_key_file_size = std::size_t{64} << 10;

// The whole file as text. Fails with the operating system's error ("No such
// file or directory (os error 2)", "Is a directory (os error 21)"), for
// bytes that are not UTF-8 with "stream did not contain valid UTF-8", and for
// a file longer than max_key_file_size with "key file <path> is larger than
// 64 KiB"; never more than that many bytes are held.
rt::Result<std::string> read_text_file(const std::string& path);

enum class KeyTextVerdict {
  public_key,
  private_key,  // "PRIVATE KEY" occurs anywhere, even in a public key's comment
  not_a_public_key,
};

// The private-key test on the text as read, then the OpenSSH public-key
// parser on the text without Unicode white space at either end
// (rt::trim_whitespace).
KeyTextVerdict check_key_text(std::string_view text);

// ---- record creation ----

// Creates the record in the session's account: the account first (none:
// "no session available", nothing sent), then the record as a data value,
// then the one call with its refresh rules (the session kind's).
template <atproto::SessionKind S>
asio::awaitable<std::expected<void, atproto::ClientError>> create_key_record(S& session, vell_tarvo::SshKey record) {
  std::optional<atproto::Did> repo = session_account_did(session);
  if (!repo) co_return std::unexpected(atproto::ClientError::no_session());
  auto data = vell_tarvo::key_record_to_data(record);
  if (!data) co_return std::unexpected(atproto::ClientError::step("serialize record"));
  atproto::XrpcRequest request = atproto::create_record_request(*repo, vell_tarvo::key_collection_nsid(), *data);
  atproto::XrpcOutcome answer = co_await atproto::send_xrpc_request(session, std::move(request));
  if (!answer) co_return std::unexpected(atproto::client_error_of_call(answer.error()));
  co_return atproto::read_create_record_answer(*answer);
}

// ---- put ----

// Stores the key file's public key as a new key record and reports the
// outcome itself: the success line on standard output, or the labelled
// message of the step that failed on standard error (for a failed creation
// followed by the client error's text on a line of its own). An unreadable
// file prints nothing here. The error value is for main_task's failure line.
template <atproto::SessionKind S>
asio::awaitable<rt::Result<void>> put_key(S session, std::vector<std::string> tags, std::string name,
                                          std::string key) {
  auto text = read_text_file(key);
  RT_CO_TRY(text);

  switch (check_key_text(*text)) {
    case KeyTextVerdict::private_key:
      print_stderr(labelled(error_label,
                            ": Attempted to publish private key. Make sure to pass your public key instead\n"));
      co_return rt::fail("Key file was private key");
    case KeyTextVerdict::not_a_public_key:
      print_stderr(labelled(error_label, ": File passed is not a valid SSH public key\n"));
      co_return rt::fail("Key file was invalid");
    case KeyTextVerdict::public_key:
      break;
  }

  // The text as read, not the trimmed one; the clock is read only now that
  // the file passed. `name` lives in this frame, so the record may borrow it.
  std::optional<std::vector<std::string>> record_tags;
  if (!tags.empty()) record_tags = std::move(tags);
  vell_tarvo::SshKey record = vell_tarvo::SshKeyBuilder()
                                  .name(name)
                                  .key_string(std::move(*text))
                                  .tags(std::move(record_tags))
                                  .created_at(atproto::datetime_from_utc(atproto::current_utc_time()))
                                  .build();

  auto created = co_await create_key_record(session, std::move(record));
  if (!created) {
    print_stderr(labelled(error_label, ": Failed to create ATProto record\n"));
    print_failure_line(to_error(created.error()).text());
    co_return rt::fail("Failed to create ATProto record");
  }
  print_stdout(labelled(success_label, ": Created SSH Key Record\n"));
  co_return rt::Result<void>{};
}

}  // namespace pellarin
