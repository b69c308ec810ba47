/*
 * Checks DPoP proofs: a compact JWS is split at its two dots, each part is base64url-decoded, and
 * the header must declare typ dpop+jwt, alg ES256 and an embedded public EC P-256 jwk.
 * verify_es256 rebuilds that key through OpenSSL and checks the 64-byte r || s signature over
 * header.claims. A successful check returns the parsed header, claims and key. sha256_base64url
 * gives the base64url form of a SHA-256 digest.
 */
#include "dpop_proof.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <optional>

namespace pellarin::fakes {
namespace {

using Json = nlohmann::ordered_json;

// Lets unique_ptr call an OpenSSL free function as a stateless deleter type.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

constexpr std::string_view base64url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// base64url without padding, as JOSE writes every part.
std::optional<std::string> base64url_decode(std::string_view text) {
  // A single trailing character carries only 6 bits, too few for a byte. '=' padding is not in the
  // alphabet, so padded input is refused too.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const auto value = base64url_alphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    // Each full byte is emitted as soon as 8 bits are buffered; "QQ" gives the byte 0x41, and its
    // 4 leftover bits are dropped unchecked.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += base64url_alphabet[(buffer >> bits) & 63];
    }
  }
  // The last partial group is zero-filled on the right: byte 0x41 encodes as "QQ", with no
  // padding.
  if (bits > 0) out += base64url_alphabet[(buffer << (6 - bits)) & 63];
  return out;
}

// Missing and non-string members both give nullopt.
std::optional<std::string> text_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The public P-256 key at the uncompressed point 04 || x || y.
PkeyPtr public_key(const std::string& point) {
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  // The point is passed as raw octets; OpenSSL decodes it into the P-256 group named above.
  if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return nullptr;
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // Any refusal by OpenSSL, including a point it rejects, yields null.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return PkeyPtr(key);
}

}  // namespace

rt::Result<void> verify_es256(const Json& public_jwk, std::string_view signing_input, std::string_view signature) {
  // ES256 in JOSE is exactly 32 bytes of r followed by 32 of s.
  if (signature.size() != 64) return rt::fail("invalid signature: not 64 bytes");
  std::optional<std::string> x, y;
  if (public_jwk.is_object()) {
    // "!" is outside the alphabet, so a missing or non-string member decodes to nullopt.
    x = base64url_decode(text_member(public_jwk, "x").value_or("!"));
    y = base64url_decode(text_member(public_jwk, "y").value_or("!"));
  }
  if (!x || !y || x->size() != 32 || y->size() != 32) return rt::fail("invalid JWK: no 32-byte \"x\" and \"y\"");
  PkeyPtr key = public_key("\x04" + *x + *y);
  // Clears what a rejected key left on OpenSSL's thread-local error queue, so later OpenSSL calls
  // do not see it.
  ERR_clear_error();
  if (!key) return rt::fail("invalid JWK: not a point of P-256");

  // JOSE sends r || s; OpenSSL checks the DER form of the pair.
  const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
  SigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw, 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw + 32, 32, nullptr);
  // On success ECDSA_SIG_set0 takes ownership of r and s; only on failure are they freed here.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return rt::fail("cannot check signature");
  }
  unsigned char* der = nullptr;
  // With der null, i2d allocates the DER buffer itself; it is released through OPENSSL_free below.
  const int der_size = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_size <= 0) return rt::fail("cannot check signature");
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(der, [](unsigned char* p) { OPENSSL_free(p); });

  MdCtxPtr md(EVP_MD_CTX_new());
  // EVP_DigestVerify hashes the signing input with SHA-256 and checks the DER signature in one
  // call.
  const bool valid = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                     EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_size),
                                      reinterpret_cast<const unsigned char*>(signing_input.data()),
                                      signing_input.size()) == 1;
  ERR_clear_error();
  if (!valid) return rt::fail("invalid signature");
  return {};
}

rt::Result<DpopProof> verify_dpop_proof(std::string_view proof) {
  const auto first_dot = proof.find('.');
  const auto second_dot = first_dot == std::string_view::npos ? first_dot : proof.find('.', first_dot + 1);
  // Exactly two dots: fewer, or a third one, is not a compact JWS.
  if (second_dot == std::string_view::npos || proof.find('.', second_dot + 1) != std::string_view::npos) {
    return rt::fail("invalid DPoP proof: not a compact JWS");
  }
  auto header_bytes = base64url_decode(proof.substr(0, first_dot));
  auto claims_bytes = base64url_decode(proof.substr(first_dot + 1, second_dot - first_dot - 1));
  auto signature = base64url_decode(proof.substr(second_dot + 1));
  if (!header_bytes || !claims_bytes || !signature) return rt::fail("invalid DPoP proof: a part is not base64url");
  // Parsing without exceptions yields a discarded value on bad JSON, which fails the object check
  // below.
  Json header = Json::parse(*header_bytes, nullptr, false);
  Json claims = Json::parse(*claims_bytes, nullptr, false);
  if (!header.is_object() || !claims.is_object()) {
    return rt::fail("invalid DPoP proof: header or claims are not a JSON object");
  }
  if (text_member(header, "typ") != "dpop+jwt") return rt::fail("invalid DPoP proof: typ is not dpop+jwt");
  if (text_member(header, "alg") != "ES256") return rt::fail("invalid DPoP proof: alg is not ES256");

  const auto jwk = header.find("jwk");
  if (jwk == header.end() || !jwk->is_object()) return rt::fail("invalid DPoP proof: no jwk in the header");
  // A public jwk must not carry the private scalar "d".
  if (jwk->contains("d")) return rt::fail("invalid DPoP proof: the jwk holds a private key");
  const auto kty = text_member(*jwk, "kty");
  const auto crv = text_member(*jwk, "crv");
  if (kty != "EC" || crv != "P-256") return rt::fail("invalid DPoP proof: the jwk is no EC P-256 key");
  // The signature covers the encoded header and claims as sent, up to the second dot.
  auto verified = verify_es256(*jwk, proof.substr(0, second_dot), *signature);
  if (!verified) return rt::fail(verified.error().context("invalid DPoP proof"));
  // x and y exist as strings here, since verify_es256 succeeded only with both present.
  atproto::oauth::Jwk key{*kty, *crv, *text_member(*jwk, "x"), *text_member(*jwk, "y"), std::nullopt};
  return DpopProof{std::move(header), std::move(claims), std::move(key)};
}

std::string sha256_base64url(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // An empty string on digest failure; otherwise 32 digest bytes encode to 43 characters.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace pellarin::fakes
