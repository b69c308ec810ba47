// rt::Error: a failure as a value. A message with a chain of causes, read
// from the outermost inwards; its text is the message followed by ": " and
// the message of each cause. Not an exception type and not a status code.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace rt {

class Error {
 public:
  explicit Error(std::string message) : chain_{std::move(message)} {}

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
