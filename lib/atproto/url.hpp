// atproto::Url: an absolute URL in its normalised text form ("https://host"
// becomes "https://host/", the scheme's default port is dropped, the host is
// lower-cased). Parsing is libcurl's URL parser; its failures are reported
// with the usual WHATWG wording where one fits ("empty host").
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "rt/error.hpp"

namespace atproto {

struct UrlError {
  std::string message;
  friend bool operator==(const UrlError&, const UrlError&) = default;
};

// The message alone.
inline rt::Error to_error(const UrlError& error) { return rt::Error(error.message); }

class Url {
 public:
  const std::string& str() const { return text_; }
  std::string_view scheme() const { return std::string_view(text_).substr(0, text_.find(':')); }

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend std::expected<Url, UrlError> parse_url(std::string_view text);
  explicit Url(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

std::expected<Url, UrlError> parse_url(std::string_view text);

// `text` with every byte outside the URL "unreserved" set percent-encoded, as
// a query value in application/x-www-form-urlencoded form (space as "+").
std::string form_encode(std::string_view text);

}  // namespace atproto
