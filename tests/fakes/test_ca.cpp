#include "test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace pellarin::fakes {
namespace {

// Every OpenSSL step is checked here, so a failure throws runtime_error naming the step.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void set_random_serial(X509* cert) {
  unsigned char bytes[16];
  check(RAND_bytes(bytes, sizeof bytes) == 1, "serial");
  // Clearing the top bit keeps the serial below 2^127, so its DER encoding fits in 16 bytes
  // without a leading zero byte.
  bytes[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
  check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert)) != nullptr, "serial");
  BN_free(number);
}

void set_name(X509_NAME* name, const char* common_name) {
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) == 1,
        "name");
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The issuer is the certificate that keyid and hash values are taken from; for the CA it is the
  // CA itself.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  // X509_add_ext stores a copy, so the local extension is freed.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

X509Ptr new_certificate(EVP_PKEY* key, const char* common_name) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "certificate");
  // The value 2 means X.509 version 3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  set_random_serial(cert.get());
  // An hour into the past, so that a clock a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Valid until 24 hours from now.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  set_name(X509_get_subject_name(cert.get()), common_name);
  return cert;
}

}  // namespace

TestCa::TestCa() : key_(new_key()) {
  cert_ = new_certificate(key_.get(), "pellarin test CA");
  // Issuer and subject are the same name: a self-signed root.
  X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
  // CA:TRUE and keyCertSign let a verifier accept certificates that this key signs.
  add_extension(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert_.get(), key_.get(), EVP_sha256()) > 0, "CA signature");
}

ServerCertificate TestCa::issue(const std::vector<std::string>& dns_names) const {
  ServerCertificate server{nullptr, new_key()};
  server.cert = new_certificate(server.key.get(), "pellarin test server");
  X509_set_issuer_name(server.cert.get(), X509_get_subject_name(cert_.get()));
  std::string alt_names = "IP:127.0.0.1";
  for (const auto& name : dns_names) alt_names += ",DNS:" + name;
  add_extension(server.cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.cert.get(), cert_.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.cert.get(), cert_.get(), NID_subject_alt_name, alt_names);
  // keyid:always copies the CA's subject key identifier, which the constructor added.
  add_extension(server.cert.get(), cert_.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the CA's key, not the server's own, so trusting the CA is enough to trust the
  // server.
  check(X509_sign(server.cert.get(), key_.get(), EVP_sha256()) > 0, "server signature");
  return server;
}

std::string TestCa::certificate_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, cert_.get()) == 1, "PEM");
  char* data = nullptr;
  // data points into the BIO's own memory, so it is copied into pem before the BIO is freed.
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

void TestCa::write_certificate(const std::string& path) const {
  std::filesystem::path file(path);
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  // Written beside and renamed, so that a reader never sees half a file.
  std::filesystem::path partial = file;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << certificate_pem();
    // Inside the block so that a failed write throws before the rename.
    check(static_cast<bool>(out.flush()), "writing the CA file");
  }
  // rename replaces any older file at the path in one step.
  std::filesystem::rename(partial, file);
}

}  // namespace pellarin::fakes
