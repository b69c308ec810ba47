/*
 * Answers each send from the shared script: the request is recorded and passed to on_send first, a
 * fixed answer for its exact URL comes next, and otherwise the front of the queue is used once and
 * dropped. An empty queue gives the connection failure that no_answer builds.
 */
#include "scripted_http.hpp"

#include <utility>

namespace pellarin::fakes {

asio::awaitable<atproto::HttpResult> ScriptedHttp::send(atproto::HttpRequest request) {
  script_->sent.push_back(request);
  if (script_->on_send) script_->on_send(request);
  if (auto fixed = script_->by_url.find(request.url); fixed != script_->by_url.end()) co_return fixed->second;
  if (script_->answers.empty()) co_return no_answer(request.url, "the script has no answer for it");
  atproto::HttpResult next = std::move(script_->answers.front());
  script_->answers.pop_front();
  co_return next;
}

atproto::HttpResponse http_response(int status, std::string body, atproto::HttpHeaders headers) {
  atproto::HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

atproto::HttpResult no_answer(const std::string& url, std::string cause) {
  // A Connect error whose only detail is the cause.
  return std::unexpected(atproto::HttpError{atproto::HttpError::Kind::Connect,
                                            "error sending request for url (" + url + ")", {std::move(cause)}});
}

}  // namespace pellarin::fakes
