/*
 * Turns text into a normalised atproto::Url through a libcurl URL handle, and form-encodes query
 * values. parse_url sets the whole text on the handle, lower-cases the host it reads back, then
 * reads the full URL again so that libcurl drops a default port. describe maps libcurl's failure
 * codes onto the messages callers see.
 */
#include "atproto/url.hpp"

#include <curl/curl.h>

#include "atproto/curl_checks.hpp"

namespace atproto {
namespace {

// Codes with no wording of their own fall back to libcurl's own description of the code.
std::string describe(CURLUcode code) {
  switch (code) {
    case CURLUE_NO_HOST:
      return "empty host";
    case CURLUE_BAD_PORT_NUMBER:
      return "invalid port number";
    case CURLUE_BAD_SCHEME:
    case CURLUE_NO_SCHEME:
      return "relative URL without a base";
    case CURLUE_BAD_HOSTNAME:
      return "invalid domain character";
    case CURLUE_BAD_IPV6:
      return "invalid IPv6 address";
    default:
      return curl_url_strerror(code);
  }
}

// Only ASCII A..Z change, and other bytes stay as they are. The result tells the caller whether to
// write the host back at all.
bool lower_ascii(std::string& text) {
  bool changed = false;
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      changed = true;
    }
  }
  return changed;
}

}  // namespace

std::expected<Url, UrlError> parse_url(std::string_view text) {
  // curl_url_set takes a C string: an embedded NUL would cut the text short.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(UrlError{"invalid domain character"});
  }
  curl::UrlHandle handle = curl::new_url();
  std::string owned(text);
  // CURLU_NON_SUPPORT_SCHEME lets a scheme libcurl cannot fetch still parse. Any failure here is
  // reported through describe.
  CURLUcode code = curl::set_part(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return std::unexpected(UrlError{describe(code)});

  curl::Text host_text;
  // A URL with no host part skips the lower-casing step.
  if (curl::get_part(handle.get(), CURLUPART_HOST, host_text, 0) == CURLUE_OK) {
    std::string host(host_text.get());
    if (lower_ascii(host)) curl::set_part(handle.get(), CURLUPART_HOST, host.c_str(), 0);
  }

  curl::Text full;
  code = curl::get_part(handle.get(), CURLUPART_URL, full, CURLU_NO_DEFAULT_PORT);
  if (code != CURLUE_OK) return std::unexpected(UrlError{describe(code)});
  return Url(std::string(full.get()));
}

std::string form_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Each byte outside letters, digits and "-._*" becomes "%" and two upper-case hex digits, and a
  // space becomes "+". For example, "a b/c" gives "a+b%2Fc".
  for (unsigned char c : text) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '*';
    if (unreserved) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace atproto
