/*
 * Answers HTTPS requests from a table keyed by lower-cased host and exact path. set_answer fills
 * the table, as do the well-known DID and did:web document helpers, which store text and JSON
 * answers. Anything not in the table gets a 404 text answer. The server's certificate is issued by
 * the test CA for the given names.
 */
#include "https_host.hpp"

namespace pellarin::fakes {

std::vector<std::string> FakeHttpsHost::default_names() {
  return {"*.pellarin.test", "pellarin.test", "localhost"};
}

FakeHttpsHost::FakeHttpsHost(const TestCa& ca, int port, const std::vector<std::string>& names)
    : server_([this](const RecordedRequest& request) { return answer(request); }, ca.issue(names), port) {}

void FakeHttpsHost::set_well_known_did(const std::string& host, const std::string& body) {
  set_answer(host, "/.well-known/atproto-did", Answer::text(200, body));
}

void FakeHttpsHost::set_did_web_document(const std::string& host, const nlohmann::json& document) {
  set_answer(host, "/.well-known/did.json", Answer::json(200, document));
}

void FakeHttpsHost::set_answer(const std::string& host, const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  // Only the host is lower-cased; paths must match exactly, case included.
  answers_[{lower_ascii(host), path}] = std::move(answer);
}

void FakeHttpsHost::remove(const std::string& host, const std::string& path) {
  std::lock_guard lock(mutex_);
  answers_.erase({lower_ascii(host), path});
}

Answer FakeHttpsHost::answer(const RecordedRequest& request) {
  std::string host = request.host;
  // Removing ":443" lets a request that names the default port match the entry stored without a
  // port. Other ports stay in the key, for example "bob.pellarin.test:8443".
  if (host.ends_with(":443")) host.resize(host.size() - 4);
  std::lock_guard lock(mutex_);
  if (auto it = answers_.find({host, request.path}); it != answers_.end()) return it->second;
  return Answer::text(404, "Not Found");
}

}  // namespace pellarin::fakes
