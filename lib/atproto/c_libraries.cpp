#include "atproto/c_libraries.hpp"

#include <ares.h>
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <string>

#include "rt/out_of_memory.hpp"

namespace atproto {
namespace {

void* openssl_malloc(std::size_t size, const char*, int) { return rt::c_malloc(size); }
void* openssl_realloc(void* block, std::size_t size, const char*, int) { return rt::c_realloc(block, size); }
void openssl_free(void* block, const char*, int) { rt::c_free(block); }

std::string openssl_reason() {
  const unsigned long code = ERR_peek_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return reason;
}

rt::Result<void> start() {
  // Only possible before OpenSSL's first allocation; when it is too late,
  // OpenSSL keeps the C library's allocator and its results are checked
  // below all the same.
  CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free);
  // libcurl starts OpenSSL too, but does not check the start: it is started
  // here first, with libcurl's own settings, so that libcurl's start does
  // nothing more. A failed start is remembered by OpenSSL, so nothing runs
  // later on a half-built state.
  if (OPENSSL_init_ssl(OPENSSL_INIT_ENGINE_ALL_BUILTIN | OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
    if (openssl_ran_out_of_memory()) rt::out_of_memory();
    return rt::fail("OpenSSL could not start: " + openssl_reason());
  }
  const CURLcode curl = curl_global_init_mem(CURL_GLOBAL_DEFAULT, rt::c_malloc, rt::c_free, rt::c_realloc,
                                             rt::c_strdup, rt::c_calloc);
  if (curl == CURLE_OUT_OF_MEMORY) rt::out_of_memory();
  if (curl != CURLE_OK) return rt::fail(std::string("libcurl could not start: ") + curl_easy_strerror(curl));
  const int ares = ares_library_init_mem(ARES_LIB_INIT_ALL, rt::c_malloc, rt::c_free, rt::c_realloc);
  if (ares == ARES_ENOMEM) rt::out_of_memory();
  if (ares != ARES_SUCCESS) return rt::fail(std::string("c-ares could not start: ") + ares_strerror(ares));
  return {};
}

}  // namespace

const rt::Result<void>& start_c_libraries() {
  static const rt::Result<void> started = start();
  return started;
}

bool openssl_ran_out_of_memory() {
  const unsigned long code = ERR_peek_error();
  if (code == 0) return false;
  if (ERR_SYSTEM_ERROR(code)) return ERR_GET_REASON(code) == ENOMEM;
  return ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE;
}

}  // namespace atproto
