// rt::Error: a failure as a value. A message with a chain of causes, read
// from the outermost inwards; its text is the message followed by ": " and
// the message of each cause. Not an exception type and not a status code.
//
// How failures travel. Each library keeps its own error types, which say
// more than a text (an HTTP status, an authentication failure); each of them
// has one conversion to an Error, the free function `to_error(const E&)`
// declared beside the type. An Error is implicitly made from any such type
// through it (as std::error_code is from an error enumeration), so a failure
// of a lower step passes on unchanged to a function whose result carries an
// Error, with RT_TRY / RT_CO_TRY (rt/try.hpp) or `rt::fail(step.error())`.
#pragma once

#include <concepts>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace rt {

class Error;

namespace error_detail {
// Hides every to_error of the enclosing namespaces: only the one found beside
// the error type, by argument-dependent lookup, counts.
void to_error() = delete;

template <class E>
concept HasErrorValue = !std::same_as<E, Error> && requires(const E& error) {
  { to_error(error) } -> std::same_as<Error>;
};
}  // namespace error_detail

// An error type of a library that has its conversion `to_error`.
template <class E>
concept ConvertibleToError = error_detail::HasErrorValue<E>;

class Error {
 public:
  explicit Error(std::string message) : chain_{std::move(message)} {}

  // The error value of a library's failure: its `to_error`.
  template <ConvertibleToError E>
  Error(const E& failure) : Error(convert(failure)) {}

  // `message` with `causes` below it, the outermost cause first.
  static Error with_causes(std::string message, std::span<const std::string> causes);

  // The operating system's description of errnum in the form
  // "No such file or directory (os error 2)".
  static Error from_os(int errnum);

  // A new error whose message is `message` and whose first cause is this one.
  [[nodiscard]] Error context(std::string message) const&;
  [[nodiscard]] Error context(std::string message) &&;

  const std::string& message() const { return chain_.front(); }
  std::span<const std::string> causes() const {
    return std::span<const std::string>(chain_).subspan(1);
  }

  // The message, then ": " and each cause's message.
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  template <class E>
  static Error convert(const E& failure) {
    using error_detail::to_error;
    return to_error(failure);
  }

  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return rt::fail("reason");`
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace rt
