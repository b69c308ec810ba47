// AT Protocol identifiers: Handle, Did, Nsid and AtIdentifier.
//
// Each type can only be made by its `parse` function, so holding one means the
// text passed the checks below. The text is kept exactly as given (after the
// prefix removal a handle allows); nothing is lower-cased or trimmed.
// This file checks syntax only: it resolves nothing and knows no network.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "rt/error.hpp"

namespace atproto {

// Why a text is no valid identifier. Its message reads
// "error in `<text>`: <reason>" and the reason is also its one cause, so the
// error value made from it ends with ": <reason>" a second time.
class StringValidationError {
 public:
  StringValidationError(std::string text, std::string reason)
      : text_(std::move(text)), reason_(std::move(reason)) {}

  // The text that was checked (for a handle: after its prefix was removed).
  const std::string& text() const { return text_; }
  const std::string& reason() const { return reason_; }

  std::string message() const;

  friend bool operator==(const StringValidationError&, const StringValidationError&) = default;

 private:
  std::string text_;
  std::string reason_;
};

// The error value: the message, with the reason as its one cause.
rt::Error to_error(const StringValidationError& error);

template <class T>
using SyntaxResult = std::expected<T, StringValidationError>;

// A handle: a DNS-like name that names an account.
//
// Rules, in the order they are checked:
// 1. A text of at least 5 bytes starting with "at://" loses those 5 bytes;
//    otherwise a single leading "@" is removed. The rest is the handle.
// 2. At most 253 bytes.
// 3. Labels separated by ".": at least two; each 1 to 63 ASCII letters, digits
//    and hyphens, neither starting nor ending with a hyphen; the last label
//    starts with a letter. Upper-case letters are allowed and kept.
// 4. It must not end with a reserved ending (".local", ".arpa", ".invalid",
//    ".localhost", ".internal", ".example", ".alt", ".onion"; bytes compared
//    exactly), except that the text "handle.invalid", given exactly so, passes.
class Handle {
 public:
  static constexpr std::size_t max_length = 253;

  static SyntaxResult<Handle> parse(std::string_view text);

  const std::string& str() const { return value_; }

  friend bool operator==(const Handle&, const Handle&) = default;

 private:
  explicit Handle(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// A decentralised identifier: "did:", a method of lower-case ASCII letters,
// ":", and an identifier of ASCII letters, digits and "._:%-" that does not end
// with ":" or "%"; at most 2048 bytes.
class Did {
 public:
  static constexpr std::size_t max_length = 2048;

  static SyntaxResult<Did> parse(std::string_view text);

  const std::string& str() const { return value_; }
  // "plc" for "did:plc:abc".
  std::string_view method() const;

  friend bool operator==(const Did&, const Did&) = default;

 private:
  explicit Did(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// A namespaced identifier such as "vell.tarvo.sshKey": a reversed domain
// authority followed by a name, at least three segments separated by ".".
// Authority segments are 1 to 63 ASCII letters, digits and hyphens, neither
// starting nor ending with a hyphen, the first starting with a letter. The
// name is 1 to 63 ASCII letters and digits starting with a letter. The whole
// is at most 317 bytes.
class Nsid {
 public:
  static constexpr std::size_t max_length = 317;

  static SyntaxResult<Nsid> parse(std::string_view text);

  const std::string& str() const { return value_; }
  // "vell.tarvo" for "vell.tarvo.sshKey".
  std::string_view authority() const;
  // "sshKey" for "vell.tarvo.sshKey".
  std::string_view name() const;

  friend bool operator==(const Nsid&, const Nsid&) = default;

 private:
  explicit Nsid(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// A repository name as users type it: a DID or a handle.
//
// The text is read as a DID first, after removing a leading "at://" when the
// text is at least 5 bytes long; if that is no DID, the whole text goes through
// the handle rules (which remove "at://" or "@" themselves), and a failure is
// the handle's error.
class AtIdentifier {
 public:
  static SyntaxResult<AtIdentifier> parse(std::string_view text);

  bool is_did() const { return std::holds_alternative<Did>(value_); }
  bool is_handle() const { return std::holds_alternative<Handle>(value_); }
  const Did* did() const { return std::get_if<Did>(&value_); }
  const Handle* handle() const { return std::get_if<Handle>(&value_); }
  // The identifier's text, without any removed prefix.
  const std::string& str() const;

  friend bool operator==(const AtIdentifier&, const AtIdentifier&) = default;

 private:
  explicit AtIdentifier(std::variant<Did, Handle> value) : value_(std::move(value)) {}
  std::variant<Did, Handle> value_;
};

// The names the program's steps use for the parse functions.
inline SyntaxResult<Handle> handle_from_text(std::string_view text) { return Handle::parse(text); }
inline SyntaxResult<Did> did_from_text(std::string_view text) { return Did::parse(text); }
inline SyntaxResult<Nsid> nsid_from_text(std::string_view text) { return Nsid::parse(text); }
inline SyntaxResult<AtIdentifier> at_identifier_from_text(std::string_view text) {
  return AtIdentifier::parse(text);
}

}  // namespace atproto
