// An HTTP transport that answers from a script and keeps what was sent.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "atproto/http_client.hpp"

namespace session_test {

// Shared between test and transport: `answers` is taken front first, one per send, and `sent`
// keeps every request, including those that found no answer left.
struct Script {
  std::deque<atproto::HttpResult> answers;
  std::vector<atproto::HttpRequest> sent;
};

class ScriptedTransport final : public atproto::HttpTransport {
 public:
  explicit ScriptedTransport(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  asio::awaitable<atproto::HttpResult> send(atproto::HttpRequest request) override {
    script_->sent.push_back(request);
    // An empty script gives a Connect error naming the request URL instead of failing, so an
    // unexpected extra request shows up as an HTTP error.
    if (script_->answers.empty()) {
      co_return std::unexpected(atproto::HttpError{atproto::HttpError::Kind::Connect,
                                                   "error sending request for url (" + request.url + ")",
                                                   {"the script has no answer left"}});
    }
    atproto::HttpResult next = std::move(script_->answers.front());
    script_->answers.pop_front();
    co_return next;
  }

 private:
  std::shared_ptr<Script> script_;
};

// A successful result with the given status, body and headers.
inline atproto::HttpResult reply(int status, std::string body, atproto::HttpHeaders headers = {}) {
  atproto::HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

// A scripted connection failure with a fixed URL, for tests of a send that never reaches the
// server.
inline atproto::HttpResult no_answer() {
  return std::unexpected(atproto::HttpError{atproto::HttpError::Kind::Connect,
                                            "error sending request for url (https://pds.example/)",
                                            {"Couldn't connect to server"}});
}

}  // namespace session_test
