// The OAuth session store file: one JSON object whose members are the
// pending authorizations and sessions of OAuth logins (see records.hpp).
//
// Every read and write opens the file afresh, so entries that another process
// added in between survive a write. A write rewrites the whole object,
// pretty-printed with two-space indentation and no trailing newline, members
// in their existing order with new ones appended. The file holds private keys
// and tokens: it is made readable by its owner only, never reached through a
// symbolic link (the folders on the way to it may be links), refused when
// another user owns it, and created and replaced atomically. A file nested
// deeper than a data value may nest (max_data_depth) is refused whole. No
// lock is taken against two writers.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "atproto/oauth/records.hpp"
#include "rt/error.hpp"

namespace atproto::oauth {

class SessionStoreFile {
 public:
  const std::filesystem::path& path() const { return path_; }

  // The entry under `key`. Any failure on the way (an unreadable file, a text
  // that is not a JSON object or nests too deeply, no such member, a value
  // that is no entry) gives nothing.
  std::optional<StoreEntry> read(std::string_view key) const;

  // Puts `entry` under `key`. Fails with "I/O error: <os text>",
  // "serialization error: <parser text>", "serialization error: nesting
  // deeper than 128 levels" or "invalid store" (the file holds JSON that is
  // not an object); a failed write leaves the file as it was.
  rt::Result<void> write(std::string_view key, const StoreEntry& entry) const;

 private:
  friend rt::Result<SessionStoreFile> open_session_store_file(std::filesystem::path path);
  explicit SessionStoreFile(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
};

// Creates the missing folders of `path` (mode 0700) and, when no file is
// there, the file itself holding "{}" (mode 0600), written beside it and
// renamed into place, so that a failure leaves no file; a file that appears
// meanwhile, and any existing file, is left as it is. Fails with the
// operating system's error text. A path that is a symbolic link, a folder or
// a file of another user is refused with "session store file <path> is ...
// (choose another file with --store): <os text>".
rt::Result<SessionStoreFile> open_session_store_file(std::filesystem::path path);

}  // namespace atproto::oauth
