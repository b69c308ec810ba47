// A certificate authority made at test time, and server certificates issued
// by it for loopback names, so that TLS can be tested with full verification
// and without a key ever stored in the repository.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace pellarin::fakes {

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

struct ServerCertificate {
  X509Ptr cert;
  KeyPtr key;
};

class TestCa {
 public:
  // A new P-256 key and a self-signed CA certificate valid for a day.
  TestCa();

  // A certificate for the given DNS names (wildcards such as
  // "*.pellarin.test" allowed) and for the address 127.0.0.1.
  ServerCertificate issue(const std::vector<std::string>& dns_names) const;

  // The CA certificate in PEM form, and written to a file (folders made).
  std::string certificate_pem() const;
  void write_certificate(const std::string& path) const;

 private:
  KeyPtr key_;
  X509Ptr cert_;
};

}  // namespace pellarin::fakes
