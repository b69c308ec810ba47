#include "atproto/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "atproto/c_libraries.hpp"
#include "atproto/curl_checks.hpp"
#include "rt/out_of_memory.hpp"
#include "rt/runtime.hpp"
#include "rt/text.hpp"

namespace atproto {
namespace {

// The system's root authorities as a directory of hashed certificates:
// OpenSSL then reads only the root a chain needs, when it needs it, instead
// of parsing the whole bundle for every TLS context.
constexpr const char* system_ca_path = "/etc/ssl/certs";

// libcurl has no setting for "never"; this is about 24 days.
constexpr long no_connect_timeout_ms = std::numeric_limits<std::int32_t>::max();

constexpr long max_redirects = 10;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// EMFILE or ENFILE when the process cannot make a descriptor now (asked as
// libcurl's resolver asks, with a socketpair), else 0.
int descriptor_refusal() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
  }
  return errno == EMFILE || errno == ENFILE ? errno : 0;
}

// One transfer's state as libcurl's callbacks see it. The callbacks are C
// functions: nothing may throw out of them, so a failure inside one is noted
// here and the callback stops the transfer.
struct Transfer {
  enum class Stop { none, too_large, out_of_memory };

  CURL* easy = nullptr;
  HttpResponse* response = nullptr;
  std::string_view request_body;
  std::size_t body_read = 0;  // how much of request_body libcurl has taken
  bool body_sized = false;
  Stop stop = Stop::none;
};

// A decoded (gzip) body is a few times its announced, encoded length.
constexpr curl_off_t decoded_size_factor = 4;
constexpr curl_off_t max_body = static_cast<curl_off_t>(max_answer_body_size);

// Sizes the body once from the announced length before the first bytes land,
// so that a long answer is not copied into ever larger buffers as it arrives
// (each one fresh memory to fault in). A wrong guess only means growing as
// before; the guess never exceeds what the body may hold.
void reserve_announced_body(Transfer& transfer) {
  transfer.body_sized = true;
  curl_off_t announced = -1;
  if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK ||
      announced <= 0) {
    return;
  }
  // Capped before it is multiplied: the length is whatever the server wrote.
  announced = std::min(announced, max_body);
  if (transfer.response->header("Content-Encoding")) {
    announced = std::min(announced * decoded_size_factor, max_body);
  }
  transfer.response->body.reserve(static_cast<std::size_t>(announced));
}

// Counts the body after decoding; the wire is counted by report_progress.
size_t collect_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (bytes > max_answer_body_size - transfer.response->body.size()) {
    transfer.stop = Transfer::Stop::too_large;
    return 0;
  }
  try {
    if (!transfer.body_sized) reserve_announced_body(transfer);
    transfer.response->body.append(data, bytes);
  } catch (...) {
    transfer.stop = Transfer::Stop::out_of_memory;
    return 0;
  }
  return bytes;
}

size_t collect_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  HttpHeaders& headers = transfer.response->headers;
  std::string_view line(data, size * count);
  // Every answer (a 100 Continue too) starts with its status line; only the
  // last answer's headers are kept. libcurl bounds the headers of one answer
  // itself (300 KB).
  if (line.starts_with("HTTP/")) {
    headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    try {
      headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    } catch (...) {
      transfer.stop = Transfer::Stop::out_of_memory;
      return 0;
    }
  }
  return size * count;
}

// The body as it arrives on the wire, before decoding: a compressed stream
// that never decodes to anything must still end.
int report_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  if (received > max_body) {
    transfer.stop = Transfer::Stop::too_large;
    return 1;
  }
  return 0;
}

size_t read_request_body(char* buffer, size_t size, size_t count, void* user) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view rest = transfer.request_body.substr(transfer.body_read);
  const std::size_t bytes = std::min(rest.size(), size * count);
  std::copy_n(rest.data(), bytes, buffer);
  transfer.body_read += bytes;
  return bytes;
}

// libcurl follows no redirect itself, so it rewinds the body only to send
// the request again on a fresh connection when a reused one died before any
// answer. The server may have acted on a request it never answered: sending
// it again could store a record twice or replay a one-time code.
int refuse_rewind(void*, curl_off_t, int) noexcept { return CURL_SEEKFUNC_CANTSEEK; }

// Scheme, host and port of a URL, the port given even when the URL leaves
// it to the scheme's default.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<Origin> origin_of(const std::string& url) {
  curl::UrlHandle handle = curl::new_url();
  if (curl::set_part(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned int flags) {
    curl::Text text;
    std::string value;
    if (curl::get_part(handle.get(), which, text, flags) == CURLUE_OK) value = text.get();
    return value;
  };
  return Origin{part(CURLUPART_SCHEME, 0), part(CURLUPART_HOST, 0), part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

bool same_origin(const Origin& a, const Origin& b) {
  return rt::equal_ignoring_case(a.scheme, b.scheme) && rt::equal_ignoring_case(a.host, b.host) &&
         a.port == b.port;
}

// One request of a redirect chain as it goes out.
struct Hop {
  std::string method;
  std::string url;
  std::string_view body;  // the request's own, or none once a redirect made it a GET
};

// Whether the client goes on from `hop` to `target`: never from https to
// http, and a hop that carries a secret (its body, an Authorization or DPoP
// header) only within its own origin. Decided here rather than left to
// libcurl, which drops an Authorization header on a cross-host redirect only
// in some versions, and a DPoP header or the body never.
bool may_follow(const HttpHeaders& headers, const Hop& hop, const std::string& target) {
  const auto from = origin_of(hop.url);
  const auto to = origin_of(target);
  if (!from || !to) return false;
  if (rt::equal_ignoring_case(from->scheme, "https") && rt::equal_ignoring_case(to->scheme, "http")) return false;
  const bool secret = !hop.body.empty() || find_header(headers, "Authorization") || find_header(headers, "DPoP");
  return !secret || same_origin(*from, *to);
}

// The next hop, by the rules libcurl follows with CURLOPT_POSTREDIR unset:
// a 301, 302 or 303 drops the body of anything but GET and HEAD, and a POST
// goes on as a GET; every other redirect sends the same request again.
Hop next_hop(Hop hop, int status, std::string target) {
  if ((status == 301 || status == 302 || status == 303) && hop.method != "GET" && hop.method != "HEAD") {
    if (hop.method == "POST") hop.method = "GET";
    hop.body = {};
  }
  hop.url = std::move(target);
  return hop;
}

HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::Kind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpError::Kind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return HttpError::Kind::Tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpError::Kind::Redirect;
    default:
      return HttpError::Kind::Transfer;
  }
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A line that cannot be added is memory that ran out: a request never goes
// out with a header missing.
Slist append(Slist list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) rt::out_of_memory();
  (void)list.release();
  return Slist(grown);
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using Share = std::unique_ptr<CURLSH, ShareDeleter>;

// What the transfers of one client keep between them: live connections, TLS
// sessions and the DNS cache. Each transfer has a fresh handle that joins
// the share, since a reused handle would need curl_easy_reset, which cannot
// say that it failed and may leave settings half cleared.
std::expected<Share, HttpError> new_share() {
  Share share(curl_share_init());
  if (!share) rt::out_of_memory();
  for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
    const CURLSHcode code = curl_share_setopt(share.get(), CURLSHOPT_SHARE, data);
    if (code == CURLSHE_NOMEM) rt::out_of_memory();
    if (code != CURLSHE_OK) {
      return std::unexpected(HttpError{HttpError::Kind::Transfer, "could not set up the HTTP client",
                                       {curl_share_strerror(code)}});
    }
  }
  return share;
}

}  // namespace

struct HttpClient::State {
  explicit State(HttpClientOptions opts) : options(std::move(opts)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  HttpResult perform(const HttpRequest& request);

  // One request and its answer, with the address a redirect answer points to.
  struct Exchange {
    HttpResponse response;
    std::optional<std::string> redirect;
  };
  std::expected<Exchange, HttpError> exchange(const HttpRequest& request, const Hop& hop);

  HttpClientOptions options;
  // One transfer at a time: the share is used without locks.
  std::mutex mutex;
  Share share;  // made with the first transfer
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
};

// The client follows redirects itself, one exchange at a time, so that each
// hop is checked against may_follow before anything goes to the new address.
HttpResult HttpClient::State::perform(const HttpRequest& request) {
  std::lock_guard lock(mutex);
  Hop hop{request.method, request.url, request.body};
  for (long followed = 0;; ++followed) {
    auto answer = exchange(request, hop);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!answer->redirect || request.redirects == HttpRequest::Redirects::NotFollowed ||
        !may_follow(request.headers, hop, *answer->redirect)) {
      return std::move(answer->response);
    }
    if (followed == max_redirects) {
      return std::unexpected(HttpError{HttpError::Kind::Redirect,
                                       "error sending request for url (" + request.url + ")",
                                       {curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS),
                                        "Maximum (" + std::to_string(max_redirects) + ") redirects followed"}});
    }
    hop = next_hop(std::move(hop), answer->response.status, std::move(*answer->redirect));
  }
}

std::expected<HttpClient::State::Exchange, HttpError> HttpClient::State::exchange(const HttpRequest& request,
                                                                                   const Hop& hop) {
  // Failures name the address the caller asked for, wherever the chain got to.
  auto failure = [&](HttpError::Kind kind, std::vector<std::string> causes) {
    return std::unexpected(HttpError{kind, "error sending request for url (" + request.url + ")",
                                     std::move(causes)});
  };
  if (const auto& started = start_c_libraries(); !started) {
    return failure(HttpError::Kind::Transfer, {started.error().text()});
  }
  if (hop.url.find('\0') != std::string::npos) {
    return failure(HttpError::Kind::InvalidUrl, {"URL contains a NUL byte"});
  }
  if (!share) {
    auto made = new_share();
    if (!made) return std::unexpected(std::move(made.error()));
    share = std::move(*made);
  }
  error_buffer[0] = '\0';

  HttpResponse response;
  Slist header_list;
  for (const auto& [name, value] : request.headers) {
    header_list = append(std::move(header_list), name + ": " + value);
  }
  // No "Expect: 100-continue" round trip before a body.
  header_list = append(std::move(header_list), "Expect:");

  Slist connect_to;
  for (const auto& entry : options.connect_to) connect_to = append(std::move(connect_to), entry);

  // Declared after the lists it points to, so that it is gone first.
  Easy handle(curl_easy_init());
  if (!handle) rt::out_of_memory();
  CURL* const easy = handle.get();

  // A setting that does not take for want of memory must not leave the
  // transfer to run without it; other refusals are left to the transfer.
  auto set = [easy](CURLoption option, auto value) { curl::checked(curl_easy_setopt(easy, option, value)); };
  set(CURLOPT_SHARE, share.get());
  set(CURLOPT_URL, hop.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_buffer.data());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CAPATH, system_ca_path);
  // Without an extra authority no bundle file is read at all (the build's
  // default bundle would be parsed whole on every handshake).
  set(CURLOPT_CAINFO,
                   options.extra_ca_file ? options.extra_ca_file->c_str() : nullptr);
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_CONNECTTIMEOUT_MS, no_connect_timeout_ms);
  set(CURLOPT_TIMEOUT_MS, 0L);
  if (connect_to) set(CURLOPT_CONNECT_TO, connect_to.get());
  set(CURLOPT_HTTPHEADER, header_list.get());
  Transfer transfer{easy, &response, hop.body};
  set(CURLOPT_WRITEFUNCTION, collect_body);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_HEADERFUNCTION, collect_header);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, report_progress);
  set(CURLOPT_XFERINFODATA, &transfer);
  // An announced length beyond the limit fails before any of the body comes.
  set(CURLOPT_MAXFILESIZE_LARGE, max_body);

  if (hop.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (hop.method != "POST") set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    // Read through callbacks rather than given whole, so that libcurl must
    // ask before it sends the body a second time.
    set(CURLOPT_READFUNCTION, read_request_body);
    set(CURLOPT_READDATA, &transfer);
    set(CURLOPT_SEEKFUNCTION, refuse_rewind);
  }

  errno = 0;
  const CURLcode code = curl_easy_perform(easy);
  // The C library's own functions under libcurl and OpenSSL (fopen of a
  // root certificate, for one) report memory that ran out only in errno; a
  // transfer that failed meanwhile failed for want of memory. Except where
  // the process is out of descriptors: libcurl's threaded resolver leaves
  // ENOMEM for any resolver it could not start, also for a socketpair the
  // system refused with EMFILE.
  int refused_descriptor = 0;
  if (code != CURLE_OK && errno == ENOMEM) {
    if (code == CURLE_COULDNT_RESOLVE_HOST) refused_descriptor = descriptor_refusal();
    if (refused_descriptor == 0) rt::out_of_memory();
  }
  if (code != CURLE_OK) {
    if (transfer.stop == Transfer::Stop::too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return failure(HttpError::Kind::Transfer,
                     {"answer too large (more than " + std::to_string(max_answer_body_size >> 20) + " MiB)"});
    }
    // Memory that ran out in a callback or in libcurl itself is reported
    // out here, where no C code is below.
    if (transfer.stop == Transfer::Stop::out_of_memory || code == CURLE_OUT_OF_MEMORY) rt::out_of_memory();
    if (code == CURLE_SEND_FAIL_REWIND) {
      return failure(HttpError::Kind::Transfer,
                     {"connection closed before an answer came (a request with a body is not sent again)"});
    }
    std::vector<std::string> causes{curl_easy_strerror(code)};
    std::string detail(error_buffer.data());
    if (!detail.empty() && detail != causes.front()) causes.push_back(std::move(detail));
    if (refused_descriptor != 0) causes.push_back(rt::Error::from_os(refused_descriptor).text());
    return failure(kind_of(code), std::move(causes));
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  // The absolute address libcurl would have gone on to: set exactly when the
  // answer is a redirect it would have followed.
  char* redirect = nullptr;
  std::optional<std::string> target;
  if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) target = redirect;
  return Exchange{std::move(response), std::move(target)};
}

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (rt::equal_ignoring_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

void set_header(HttpHeaders& headers, std::string name, std::string value) {
  for (auto& [existing, existing_value] : headers) {
    if (rt::equal_ignoring_case(existing, name)) {
      existing_value = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

rt::Error to_error(const HttpError& error) { return rt::Error::with_causes(error.message, error.causes); }

HttpClient::HttpClient(HttpClientOptions options)
    : state_(std::make_shared<State>(std::move(options))) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

HttpResult HttpClient::send_blocking(const HttpRequest& request) { return state_->perform(request); }

asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) {
  // The state is shared with the pool job, so the transfer may outlive an
  // abandoned call or a dropped client without touching freed memory. The job
  // is named before the co_await: GCC 12 copies a closure temporary inside a
  // co_await expression bytewise, which breaks its std::string captures.
  auto job = [state = state_, request = std::move(request)]() { return state->perform(request); };
  co_return co_await rt::run_blocking(std::move(job));
}

std::string http_status_text(int status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

}  // namespace atproto
