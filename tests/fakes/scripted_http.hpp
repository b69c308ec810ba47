// An HTTP transport for unit tests: it answers from a script instead of a
// network and keeps every request as it was sent. The script is shared, so a
// test keeps reading it after handing the transport to a session or client.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "atproto/http_client.hpp"

namespace pellarin::fakes {

struct HttpScript {
  // Answers by exact URL, given as often as that URL is asked for.
  std::map<std::string, atproto::HttpResult> by_url;
  // Answers in order, one for each request whose URL `by_url` does not hold.
  std::deque<atproto::HttpResult> answers;
  // Every request, in the order sent.
  std::vector<atproto::HttpRequest> sent;
  // Told of each request as it is sent, for a test that logs it beside the
  // questions its other fakes are asked.
  std::function<void(const atproto::HttpRequest&)> on_send;
};

// A request the script has no answer for fails as a refused connection.
class ScriptedHttp final : public atproto::HttpTransport {
 public:
  explicit ScriptedHttp(std::shared_ptr<HttpScript> script) : script_(std::move(script)) {}

  asio::awaitable<atproto::HttpResult> send(atproto::HttpRequest request) override;

 private:
  std::shared_ptr<HttpScript> script_;
};

// An answer with its status, body and headers.
atproto::HttpResponse http_response(int status, std::string body = "", atproto::HttpHeaders headers = {});

// A connection that failed, reported as the HTTP client reports one for `url`.
atproto::HttpResult no_answer(const std::string& url = "https://pds.example/",
                              std::string cause = "Couldn't connect to server");

}  // namespace pellarin::fakes
