/*
 * Serves resolveHandle from a table that maps each handle to a prepared answer. A mutex guards the
 * table because the server thread reads it while tests change it. set_did stores a 200 {"did":
 * ...} answer, while set_answer can store any answer, including errors or a hang-up.
 */
#include "handle_resolver.hpp"

namespace pellarin::fakes {

// server_ is declared last, so the mutex and table exist before its thread can call answer()
// through the captured this.
FakeHandleResolver::FakeHandleResolver(int port)
    : server_([this](const RecordedRequest& request) { return answer(request); }, port) {}

void FakeHandleResolver::set_did(const std::string& handle, const std::string& did) {
  set_answer(handle, Answer::json(200, {{"did", did}}));
}

void FakeHandleResolver::set_answer(const std::string& handle, Answer answer) {
  std::lock_guard lock(mutex_);
  // Keys are lower-cased both here and in answer(), so "Alice.Test" and "alice.test" reach one
  // entry.
  answers_[lower_ascii(handle)] = std::move(answer);
}

void FakeHandleResolver::remove(const std::string& handle) {
  std::lock_guard lock(mutex_);
  answers_.erase(lower_ascii(handle));
}

Answer FakeHandleResolver::answer(const RecordedRequest& request) {
  if (request.path != "/xrpc/com.atproto.identity.resolveHandle") {
    return Answer::json(404, {{"error", "MethodNotImplemented"}, {"message", "Method Not Implemented"}});
  }
  auto handle = request.param("handle");
  if (!handle) {
    return Answer::json(400, {{"error", "InvalidRequest"},
                              {"message", "Error: Params must have the property \"handle\""}});
  }
  std::lock_guard lock(mutex_);
  // The stored answer is copied out while the lock is held, so a concurrent set_answer cannot
  // change it mid-copy.
  if (auto it = answers_.find(lower_ascii(*handle)); it != answers_.end()) return it->second;
  return Answer::json(400, {{"error", "InvalidRequest"}, {"message", "Unable to resolve handle"}});
}

}  // namespace pellarin::fakes
