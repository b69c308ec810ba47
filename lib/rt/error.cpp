/*
 * Keeps an error as one vector of texts, the message first and then its causes, outermost first.
 * context puts a new message in front, and text joins them all with ": ", so Error("disk
 * full").context("saving") reads "saving: disk full".
 */
#include "rt/error.hpp"

#include <cstring>

namespace rt {

Error Error::with_causes(std::string message, std::span<const std::string> causes) {
  Error error(std::move(message));
  error.chain_.insert(error.chain_.end(), causes.begin(), causes.end());
  return error;
}

Error Error::from_os(int errnum) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* description = strerror_r(errnum, buffer, sizeof buffer);
  return Error(std::string(description) + " (os error " + std::to_string(errnum) + ")");
}

Error Error::context(std::string message) const& {
  Error outer(std::move(message));
  outer.chain_.insert(outer.chain_.end(), chain_.begin(), chain_.end());
  return outer;
}

// Inserts into its own chain rather than copying it, as the const& overload must.
Error Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

std::string Error::text() const {
  std::string out = chain_.front();
  for (auto it = chain_.begin() + 1; it != chain_.end(); ++it) {
    out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace rt
