// `put`: the key file's checks, the key record built from it, and its
// creation in the logged-in account's repository with
// com.atproto.repo.createRecord, written once over the session kind.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atproto/data_value.hpp"
#include "atproto/datetime.hpp"
#include "atproto/http_client.hpp"
#include "atproto/session.hpp"
#include "atproto/syntax.hpp"
#include "atproto/xrpc.hpp"
#include "output.hpp"
#include "rt/error.hpp"
#include "vell_tarvo/ssh_key.hpp"

namespace pellarin {

// ---- the key file ----

// The whole file as text. Fails with the operating system's error ("No such
// file or directory (os error 2)", "Is a directory (os error 21)") or, for
// bytes that are not UTF-8, "stream did not contain valid UTF-8".
rt::Result<std::string> read_text_file(const std::string& path);

// The text without the Unicode White_Space characters at either end (TAB to
// CR, space, NEL, no-break space, the other Unicode spaces, the line and
// paragraph separators). `text` must be UTF-8.
std::string_view trim_whitespace(std::string_view text);

enum class KeyTextVerdict {
  public_key,
  private_key,  // "PRIVATE KEY" occurs anywhere, even in a public key's comment
  not_a_public_key,
};

// The private-key test on the text as read, then the OpenSSH public-key
// parser on the trimmed text.
KeyTextVerdict check_key_text(std::string_view text);

// ---- record creation ----

// Why a record could not be created, in the client's words:
//   kind text [": " detail] [" (url: " address ")"]
class ClientError {
 public:
  enum class Kind {
    Transport,       // "client error (see context for details)"
    NoSession,       // "no session available"
    Authentication,  // "auth error: " and the failure's text
    Step,            // "operation failed at step '<step>'"
    Xrpc,            // "xrpc error"
  };

  static ClientError transport(std::string detail, std::optional<std::string> address = std::nullopt);
  static ClientError no_session();
  static ClientError authentication(atproto::AuthFailure failure);
  static ClientError step(std::string step);
  static ClientError xrpc();

  Kind kind() const { return kind_; }
  std::string text() const;

  friend bool operator==(const ClientError&, const ClientError&) = default;

 private:
  explicit ClientError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string detail_;
  std::optional<std::string> address_;
  atproto::AuthFailure auth_;
  std::string step_;
};

// A call that ended without an answer to read (not built, not sent, or the
// session's own refresh failed).
ClientError client_error_of_call(const atproto::XrpcCallError& error);

atproto::Nsid create_record_nsid();

// The procedure with the compact JSON body {"collection", "record", "repo"}
// in that order. No record key, swap commit or validate flag: the PDS picks
// the key and validates as it sees fit.
atproto::XrpcRequest create_record_request(const atproto::Did& repo, const atproto::Nsid& collection,
                                           const atproto::DataValue& record);

// The final answer of the call: a 2xx whose body is the method's output
// (strings "uri" and "cid"; "commit", when present, an object with the
// strings "cid" and "rev"; "validationStatus", when present, a string) means
// the record was created. Anything else is the client error:
//   2xx with another body, 400 without a JSON body, 401 without
//   WWW-Authenticate and without an error object      xrpc error
//   400 with a JSON body (whatever error it names)    step "create record"
//   401 with WWW-Authenticate                         transport, "authentication error: ..."
//   401 ExpiredToken / InvalidToken / another name    auth error
//   any other status                                  transport, "HTTP error <status>"
std::expected<void, ClientError> read_create_record_answer(const atproto::HttpResponse& answer);

// Creates the record in the session's account: the account first (none:
// "no session available", nothing sent), then the record as a data value,
// then the one call with its refresh rules (the session kind's).
template <atproto::SessionKind S>
asio::awaitable<std::expected<void, ClientError>> create_key_record(S& session, vell_tarvo::SshKey record) {
  std::optional<atproto::Did> repo = session_account_did(session);
  if (!repo) co_return std::unexpected(ClientError::no_session());
  auto data = vell_tarvo::key_record_to_data(record);
  if (!data) co_return std::unexpected(ClientError::step("serialize record"));
  atproto::XrpcRequest request = create_record_request(*repo, vell_tarvo::key_collection_nsid(), *data);
  atproto::XrpcOutcome answer = co_await atproto::send_xrpc_request(session, std::move(request));
  if (!answer) co_return std::unexpected(client_error_of_call(answer.error()));
  co_return read_create_record_answer(*answer);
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
  if (!text) co_return std::unexpected(std::move(text.error()));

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
    print_failure_line(created.error().text());
    co_return rt::fail("Failed to create ATProto record");
  }
  print_stdout(labelled(success_label, ": Created SSH Key Record\n"));
  co_return rt::Result<void>{};
}

}  // namespace pellarin
