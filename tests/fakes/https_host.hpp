// An HTTPS server standing in for every web host of the fake world: it serves
// by Host header, so /.well-known/atproto-did of a handle and the did:web
// document of a host come from one place. Its certificate, issued by a test
// CA, names "*.pellarin.test", "pellarin.test", "localhost" and 127.0.0.1;
// a client that reaches it under another name fails TLS verification, as it
// would for a host that does not exist.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "http_fake.hpp"
#include "test_ca.hpp"

namespace pellarin::fakes {

class FakeHttpsHost {
 public:
  static std::vector<std::string> default_names();

  explicit FakeHttpsHost(const TestCa& ca, int port = 0,
                         const std::vector<std::string>& names = default_names());

  // GET https://<host>/.well-known/atproto-did answers `body` (text/plain).
  void set_well_known_did(const std::string& host, const std::string& body);
  // GET https://<host>/.well-known/did.json answers the document.
  void set_did_web_document(const std::string& host, const nlohmann::json& document);
  // Any answer for a host (the Host header, with ":port" when not 443) and path.
  void set_answer(const std::string& host, const std::string& path, Answer answer);
  void remove(const std::string& host, const std::string& path);

  HttpFake& server() { return server_; }
  int port() const { return server_.port(); }

 private:
  Answer answer(const RecordedRequest& request);

  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Answer> answers_;
  HttpFake server_;
};

}  // namespace pellarin::fakes
