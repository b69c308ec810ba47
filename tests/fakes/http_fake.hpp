// The base of every HTTP fake: an httplib server (plain or TLS) on
// 127.0.0.1, run on its own thread, that records each request and answers it
// through one handler function.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_ca.hpp"

namespace pellarin::fakes {

struct RecordedRequest {
  std::string method;
  std::string host;  // the Host header as sent, lower-cased
  std::string path;
  std::string query;  // the raw query string, "" when none
  std::multimap<std::string, std::string> params;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const;
  std::optional<std::string> param(const std::string& name) const;
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // The server promises a body and closes the connection instead of sending
  // it: the client gets no answer at all.
  bool hang_up = false;

  static Answer json(int status, const nlohmann::json& body);
  static Answer text(int status, std::string body);
  static Answer hung_up() { return Answer{200, {}, "text/plain", {}, true}; }
};

using Handler = std::function<Answer(const RecordedRequest&)>;

class HttpFake {
 public:
  // Plain HTTP on 127.0.0.1:port; port 0 picks a free one. Throws
  // std::runtime_error when the port cannot be bound.
  explicit HttpFake(Handler handler, int port = 0);
  // HTTPS with the given certificate.
  HttpFake(Handler handler, const ServerCertificate& certificate, int port = 0);
  ~HttpFake();
  HttpFake(const HttpFake&) = delete;
  HttpFake& operator=(const HttpFake&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://..."; no trailing "/".
  std::string base_url() const;

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

 private:
  void start(int port);
  void serve(const httplib::Request& request, httplib::Response& response);

  Handler handler_;
  bool tls_ = false;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

std::string lower_ascii(std::string text);

}  // namespace pellarin::fakes
