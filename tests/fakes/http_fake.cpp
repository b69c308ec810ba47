#include "http_fake.hpp"

#include <chrono>
#include <stdexcept>

namespace pellarin::fakes {

// Only A to Z change; every other byte, including non-ASCII, passes through untouched.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Header names compare without regard to case, and the first match in sent order wins; for
// example, "content-type" finds "Content-Type".
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (lower_ascii(key) == lower_ascii(name)) return value;
  }
  return std::nullopt;
}

// For a repeated parameter, multimap find returns one of the equal keys, not necessarily the
// first; read params directly to see them all.
std::optional<std::string> RecordedRequest::param(const std::string& name) const {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

Answer Answer::json(int status, const nlohmann::json& body) {
  return Answer{status, body.dump(), "application/json", {}};
}

Answer Answer::text(int status, std::string body) {
  return Answer{status, std::move(body), "text/plain", {}};
}

HttpFake::HttpFake(Handler handler, int port)
    : handler_(std::move(handler)), server_(std::make_unique<httplib::Server>()) {
  start(port);
}

HttpFake::HttpFake(Handler handler, const ServerCertificate& certificate, int port)
    : handler_(std::move(handler)),
      tls_(true),
      server_(std::make_unique<httplib::SSLServer>(certificate.cert.get(), certificate.key.get())) {
  // This check fails when the certificate or key is rejected; it throws before any port is bound
  // or thread started.
  if (!server_->is_valid()) throw std::runtime_error("fake HTTPS server: TLS set-up failed");
  start(port);
}

void HttpFake::start(int port) {
  auto route = [this](const httplib::Request& request, httplib::Response& response) {
    serve(request, response);
  };
  // The ".*" pattern covers every path for these six methods, so all routing is left to the
  // handler.
  server_->Get(".*", route);
  server_->Post(".*", route);
  server_->Put(".*", route);
  server_->Delete(".*", route);
  server_->Patch(".*", route);
  server_->Options(".*", route);
  // Idle keep-alive connections hold a worker; keep the wait at stop short.
  server_->set_keep_alive_timeout(1);
  // An answer's header and body go out as two writes; with Nagle on, the
  // second waits for the client's delayed ACK (about 40 ms on every TLS
  // request, behind the session tickets).
  server_->set_tcp_nodelay(true);
  // A failed fixed bind is set to -1, so the single check below also covers a failed
  // bind_to_any_port.
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  } else {
    port_ = -1;
  }
  if (port_ <= 0) {
    throw std::runtime_error("fake HTTP server: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  // Binding happens on the calling thread, so the port is known and bind errors throw here; only
  // the accept loop runs on thread_.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() must come first, since otherwise listen_after_bind never returns and join blocks.
HttpFake::~HttpFake() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpFake::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void HttpFake::serve(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest recorded;
  recorded.method = request.method;
  // Lower-cased so that host-keyed fakes match regardless of case; any ":port" suffix is kept.
  recorded.host = lower_ascii(request.get_header_value("Host"));
  recorded.path = request.path;
  // request.path has no query, so the raw query string is cut from the target after the first "?".
  if (auto mark = request.target.find('?'); mark != std::string::npos) {
    recorded.query = request.target.substr(mark + 1);
  }
  for (const auto& [key, value] : request.params) recorded.params.emplace(key, value);
  for (const auto& [key, value] : request.headers) recorded.headers.emplace_back(key, value);
  recorded.body = request.body;
  {
    std::lock_guard lock(mutex_);
    // The request is recorded before the handler runs, so it appears in the log even when the
    // answer is a hang-up.
    requests_.push_back(recorded);
  }
  Answer answer = handler_(recorded);
  if (answer.hang_up) {
    // A provider that gives nothing fails the write and drops the connection.
    response.set_content_provider(
        1, answer.content_type, [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return;
  }
  response.status = answer.status;
  for (const auto& [key, value] : answer.headers) response.set_header(key, value);
  response.set_content(answer.body, answer.content_type);
}

// Returns a copy, so callers can scan it while the server keeps recording.
std::vector<RecordedRequest> HttpFake::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpFake::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

}  // namespace pellarin::fakes
