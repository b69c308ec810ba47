// A did:plc directory: GET /<did> answers the DID document stored for it,
// 404 {"message": "DID not registered: <did>"} otherwise.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "http_fake.hpp"

namespace pellarin::fakes {

class FakePlcDirectory {
 public:
  explicit FakePlcDirectory(int port = 0);

  void set_document(const std::string& did, const nlohmann::json& document);
  // Any answer for the DID: an error status, a body that is no document.
  void set_answer(const std::string& did, Answer answer);
  void remove(const std::string& did);

  // "http://127.0.0.1:<port>/": the directory address, ending in "/".
  std::string url() const { return server_.base_url() + "/"; }
  HttpFake& server() { return server_; }

 private:
  Answer answer(const RecordedRequest& request);

  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  HttpFake server_;  // last: stops before the table goes
};

}  // namespace pellarin::fakes
