// A service answering com.atproto.identity.resolveHandle: {"did": ...} for a
// known handle, 400 InvalidRequest "Unable to resolve handle" otherwise.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "http_fake.hpp"

namespace pellarin::fakes {

class FakeHandleResolver {
 public:
  explicit FakeHandleResolver(int port = 0);

  void set_did(const std::string& handle, const std::string& did);
  void set_answer(const std::string& handle, Answer answer);
  void remove(const std::string& handle);

  // "http://127.0.0.1:<port>"
  std::string url() const { return server_.base_url(); }
  HttpFake& server() { return server_; }

 private:
  Answer answer(const RecordedRequest& request);

  std::mutex mutex_;
  std::map<std::string, Answer> answers_;  // by lower-cased handle
  HttpFake server_;
};

}  // namespace pellarin::fakes
