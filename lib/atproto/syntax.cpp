/*
 * Checks handles, DIDs and NSIDs byte by byte and wraps valid text in its type. A failure is
 * reported as a StringValidationError that holds the checked text and one reason: too long, not
 * matching the shape, or a reserved ending. The accessors of Did and Nsid rely on the shape their
 * parse already checked. AtIdentifier tries a DID first and falls back to a handle.
 */
#include "atproto/syntax.hpp"

#include <array>

#include "rt/try.hpp"

namespace atproto {
namespace {

// Hand-written checkers instead of regular expressions: they run on every
// login attempt and must be exact to the byte (no trailing-newline quirks).

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }

// For example, allowed 253 and actual 300 give "string too long (allowed: 253, actual: 300)".
std::string too_long_reason(std::size_t allowed, std::size_t actual) {
  return "string too long (allowed: " + std::to_string(allowed) + ", actual: " +
         std::to_string(actual) + ")";
}

constexpr std::string_view pattern_reason = "regex failure - invalid";

// A DNS-style label: 1 to 63 letters, digits and hyphens, with a letter or
// digit at both ends.
bool is_domain_label(std::string_view label) {
  // An empty label fails here, so a doubled, leading or trailing dot makes the whole name fail.
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!is_ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

// Calls `each` on every "."-separated segment; stops early when it says false.
template <class F>
bool all_segments(std::string_view text, F each) {
  // Text without a dot is one segment, and an empty text gives one empty segment; "a..b" yields
  // "a", "", "b".
  for (;;) {
    const std::size_t dot = text.find('.');
    if (!each(text.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

bool has_handle_shape(std::string_view handle) {
  const std::size_t last_dot = handle.rfind('.');
  if (last_dot == std::string_view::npos) return false;  // at least two labels
  if (!all_segments(handle, is_domain_label)) return false;
  // In range: a trailing dot would leave an empty last label, which all_segments has already
  // refused, so the character after the last dot exists. The top-level label must begin with a
  // letter, so "a.123" fails.
  return is_ascii_letter(handle[last_dot + 1]);
}

constexpr std::array<std::string_view, 8> reserved_endings = {
    ".local", ".arpa", ".invalid", ".localhost", ".internal", ".example", ".alt", ".onion"};

bool has_did_shape(std::string_view text) {
  constexpr std::string_view scheme = "did:";
  if (!text.starts_with(scheme)) return false;
  text.remove_prefix(scheme.size());
  const std::size_t colon = text.find(':');
  // The method must be non-empty and lowercase letters only; "did:plc:abc" has method "plc" and
  // identifier "abc".
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (char c : text.substr(0, colon)) {
    if (c < 'a' || c > 'z') return false;
  }
  const std::string_view identifier = text.substr(colon + 1);
  if (identifier.empty()) return false;
  for (char c : identifier) {
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != ':' && c != '%' && c != '-') {
      return false;
    }
  }
  // Inner colons and percent signs are allowed, but the identifier may not end with either.
  return identifier.back() != ':' && identifier.back() != '%';
}

bool is_nsid_name(std::string_view name) {
  if (name.empty() || name.size() > 63 || !is_ascii_letter(name.front())) return false;
  for (char c : name) {
    if (!is_ascii_alnum(c)) return false;
  }
  return true;
}

bool has_nsid_shape(std::string_view text) {
  const std::size_t last_dot = text.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  // For "com.atproto.repo.listRecords" the authority is "com.atproto.repo" and the name is
  // "listRecords".
  const std::string_view authority = text.substr(0, last_dot);
  // At least two authority segments, so at least three in all.
  if (authority.find('.') == std::string_view::npos) return false;
  if (!all_segments(authority, is_domain_label)) return false;
  // The authority cannot be empty here, because an empty first segment fails all_segments, so
  // front() is safe.
  if (!is_ascii_letter(authority.front())) return false;
  return is_nsid_name(text.substr(last_dot + 1));
}

}  // namespace

std::string StringValidationError::message() const {
  return "error in `" + text_ + "`: " + reason_;
}

rt::Error to_error(const StringValidationError& error) {
  return rt::Error(error.reason()).context(error.message());
}

SyntaxResult<Handle> Handle::parse(std::string_view text) {
  const std::string_view original = text;
  if (text.size() >= 5 && text.starts_with("at://")) {
    text.remove_prefix(5);
  } else if (text.starts_with('@')) {
    text.remove_prefix(1);
  }
  auto refuse = [&](std::string reason) {
    return std::unexpected(StringValidationError(std::string(text), std::move(reason)));
  };
  if (text.size() > max_length) return refuse(too_long_reason(max_length, text.size()));
  if (!has_handle_shape(text)) return refuse(std::string(pattern_reason));
  // "handle.invalid" is what a server shows for a handle it could not verify;
  // given exactly so, it is let through.
  if (original != "handle.invalid") {
    for (std::string_view ending : reserved_endings) {
      if (!text.ends_with(ending)) continue;
      // The reason names the first reserved entry found anywhere in the
      // handle, which for ".localhost" is ".local".
      std::string_view named = ending;
      for (std::string_view candidate : reserved_endings) {
        if (text.find(candidate) != std::string_view::npos) {
          named = candidate;
          break;
        }
      }
      return refuse("disallowed - `" + std::string(named) + "`");
    }
  }
  return Handle(std::string(text));
}

SyntaxResult<Did> Did::parse(std::string_view text) {
  auto refuse = [&](std::string reason) {
    return std::unexpected(StringValidationError(std::string(text), std::move(reason)));
  };
  if (text.size() > max_length) return refuse(too_long_reason(max_length, text.size()));
  if (!has_did_shape(text)) return refuse(std::string(pattern_reason));
  return Did(std::string(text));
}

// Relies on parse having checked the "did:" prefix and the colon after the method; "did:web:x"
// gives "web".
std::string_view Did::method() const {
  const std::string_view rest = std::string_view(value_).substr(4);
  return rest.substr(0, rest.find(':'));
}

SyntaxResult<Nsid> Nsid::parse(std::string_view text) {
  auto refuse = [&](std::string reason) {
    return std::unexpected(StringValidationError(std::string(text), std::move(reason)));
  };
  if (text.size() > max_length) return refuse(too_long_reason(max_length, text.size()));
  if (!has_nsid_shape(text)) return refuse(std::string(pattern_reason));
  return Nsid(std::string(text));
}

std::string_view Nsid::authority() const {
  // parse guarantees at least two dots, so rfind always finds one.
  return std::string_view(value_).substr(0, value_.rfind('.'));
}

std::string_view Nsid::name() const {
  return std::string_view(value_).substr(value_.rfind('.') + 1);
}

SyntaxResult<AtIdentifier> AtIdentifier::parse(std::string_view text) {
  std::string_view did_text = text;
  if (did_text.size() >= 5 && did_text.starts_with("at://")) did_text.remove_prefix(5);
  if (auto did = Did::parse(did_text)) return AtIdentifier(std::move(*did));
  auto handle = Handle::parse(text);
  RT_TRY(handle);
  return AtIdentifier(std::move(*handle));
}

const std::string& AtIdentifier::str() const {
  return std::visit([](const auto& value) -> const std::string& { return value.str(); }, value_);
}

}  // namespace atproto
