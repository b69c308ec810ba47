// libcurl's calls with its out-of-memory values taken out: a NULL handle,
// CURLE_OUT_OF_MEMORY or CURLUE_OUT_OF_MEMORY is memory that ran out
// (rt::out_of_memory), never a URL that does not parse or a failed transfer.
// Only for code where no C code is below on the stack (not in callbacks).
#pragma once

#include <curl/curl.h>

#include <memory>

#include "rt/out_of_memory.hpp"

namespace atproto::curl {

struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct TextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using Text = std::unique_ptr<char, TextDeleter>;

// The code a call gave, unless it says memory ran out.
inline CURLcode checked(CURLcode code) {
  if (code == CURLE_OUT_OF_MEMORY) rt::out_of_memory();
  return code;
}
inline CURLUcode checked(CURLUcode code) {
  if (code == CURLUE_OUT_OF_MEMORY) rt::out_of_memory();
  return code;
}

inline UrlHandle new_url() {
  UrlHandle handle(curl_url());
  if (!handle) rt::out_of_memory();
  return handle;
}

inline CURLUcode set_part(CURLU* url, CURLUPart part, const char* value, unsigned int flags) {
  return checked(curl_url_set(url, part, value, flags));
}

// The part as an owned text, null unless the code is CURLUE_OK.
inline CURLUcode get_part(CURLU* url, CURLUPart part, Text& value, unsigned int flags) {
  char* raw = nullptr;
  const CURLUcode code = checked(curl_url_get(url, part, &raw, flags));
  value.reset(raw);
  return code;
}

}  // namespace atproto::curl
