/*
 * Serves a table of answers keyed by DID: set_document and set_answer fill it, remove empties an
 * entry, and answer looks the request path up in it. One mutex covers the setters and the request
 * handler.
 */
#include "plc_directory.hpp"

namespace pellarin::fakes {

FakePlcDirectory::FakePlcDirectory(int port)
    : server_([this](const RecordedRequest& request) { return answer(request); }, port) {}

void FakePlcDirectory::set_document(const std::string& did, const nlohmann::json& document) {
  set_answer(did, Answer{200, document.dump(), "application/did+ld+json", {}});
}

void FakePlcDirectory::set_answer(const std::string& did, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[did] = std::move(answer);
}

void FakePlcDirectory::remove(const std::string& did) {
  std::lock_guard lock(mutex_);
  answers_.erase(did);
}

Answer FakePlcDirectory::answer(const RecordedRequest& request) {
  // The path minus its leading "/" is the DID: GET /did:plc:abc looks up "did:plc:abc".
  std::string did = request.path.substr(1);
  std::lock_guard lock(mutex_);
  if (auto it = answers_.find(did); it != answers_.end()) return it->second;
  return Answer::json(404, {{"message", "DID not registered: " + did}});
}

}  // namespace pellarin::fakes
