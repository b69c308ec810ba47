// What trusting the system's root authorities costs a process: two HTTPS
// requests to a loopback server, each from a new client (akc has two: the
// resolver's and the session's), timed from the client's creation to the
// answer, in a fresh process. The server's certificate comes from a test CA
// that is not among the system's roots; the modes differ only in where the
// trusted roots come from, so the difference between them is the set-up.
//
//   tls_setup MODE URL CONNECT_TO TEST_CA_FILE [CA_PATH_OR_BUNDLE]
//
//   client      atproto::HttpClient as the program uses it: the system's
//               hashed root folder, plus the test CA as its one extra file
//   no-roots    libcurl with the same settings but the test CA alone: no
//               system root at all (the floor)
//   bundle      libcurl with CA_PATH_OR_BUNDLE as its one CA file (the system
//               bundle with the test CA appended): every root parsed per
//               TLS context
//   hashed-dir  libcurl with CA_PATH_OR_BUNDLE as its CA folder (the system
//               roots and the test CA, hashed) and no CA file: the roots as
//               a real server's chain meets them
//
// Prints "first second" in milliseconds.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "atproto/http_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

size_t drop(char*, size_t size, size_t count, void*) { return size * count; }

// One request on a new easy handle, with HttpClient's TLS settings and the
// given roots.
bool curl_request(const std::string& url, const std::string& connect_to, const char* ca_file,
                  const char* ca_path) {
  CURL* easy = curl_easy_init();
  curl_slist* connect = curl_slist_append(nullptr, connect_to.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file);
  curl_easy_setopt(easy, CURLOPT_CAPATH, ca_path);
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, drop);
  const CURLcode code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  curl_slist_free_all(connect);
  if (code != CURLE_OK) std::cerr << "request failed: " << curl_easy_strerror(code) << "\n";
  return code == CURLE_OK && status != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: tls_setup client|no-roots|bundle|hashed-dir URL CONNECT_TO TEST_CA_FILE "
                 "[CA_PATH_OR_BUNDLE]\n";
    return 2;
  }
  const std::string mode = argv[1], url = argv[2], connect_to = argv[3], test_ca = argv[4];
  const std::string roots = argc > 5 ? argv[5] : "";
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto one = [&]() -> bool {
    if (mode == "client") {
      atproto::HttpClientOptions options;
      options.extra_ca_file = test_ca;
      options.connect_to = {connect_to};
      atproto::HttpClient client(std::move(options));
      auto answer = client.send_blocking(atproto::HttpRequest("GET", url));
      if (!answer) std::cerr << to_error(answer.error()).text() << "\n";
      return answer.has_value();
    }
    if (mode == "no-roots") return curl_request(url, connect_to, test_ca.c_str(), nullptr);
    if (mode == "bundle") return curl_request(url, connect_to, roots.c_str(), nullptr);
    if (mode == "hashed-dir") return curl_request(url, connect_to, nullptr, roots.c_str());
    std::cerr << "unknown mode " << mode << "\n";
    return false;
  };

  double times[2];
  for (double& time : times) {
    const auto start = Clock::now();
    if (!one()) return 1;
    time = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  std::printf("%.3f %.3f\n", times[0], times[1]);
  return 0;
}
