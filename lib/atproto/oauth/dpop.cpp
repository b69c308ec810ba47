/*
 * Holds a P-256 key pair for DPoP and turns it into signed proof JWTs. A key is either generated,
 * after which its coordinates and scalar are read back into a private JWK, or loaded from a
 * private JWK, which is decoded, rebuilt through OpenSSL's parameter builder and checked pairwise;
 * either way the DpopKey keeps both the EVP key and the JWK. make_dpop_proof builds the header
 * with the public JWK and the claims, joins their base64url forms with a dot, and signs that text
 * with DpopKey::sign, which turns OpenSSL's DER signature into the fixed 64-byte r || s form.
 */
#include "atproto/oauth/dpop.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <vector>

#include "atproto/c_libraries.hpp"
#include "atproto/oauth/base64url.hpp"
#include "atproto/oauth/crypto.hpp"
#include "rt/out_of_memory.hpp"
#include "rt/try.hpp"

namespace atproto::oauth {
namespace {

using Json = nlohmann::ordered_json;

// Byte length of each P-256 coordinate, of the private scalar and of each half of a signature.
constexpr std::size_t coordinate_size = 32;  // P-256

// Lets unique_ptr call an OpenSSL free function; the scalar type uses BN_clear_free so the secret
// is wiped when freed.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using SecureBnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// Shared ownership is what makes copies of a DpopKey use the same OpenSSL key.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

// OpenSSL keeps its reasons on a per-thread queue; the first one names the
// failure well enough, and the queue must not leak into a later call. Memory
// that ran out is no failure of the key or the data: it is reported as such.
rt::Error openssl_error(std::string what) {
  if (openssl_ran_out_of_memory()) rt::out_of_memory();
  // Only the oldest queued reason is kept; it becomes the error, with `what` as its context.
  const unsigned long code = ERR_peek_error();
  ERR_clear_error();
  rt::Error error(std::move(what));
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    return rt::Error(reason).context(error.message());
  }
  return error;
}

std::string bn_to_fixed(const BIGNUM* bn) {
  std::string bytes(coordinate_size, '\0');
  // Pads on the left with zeros, so a coordinate whose top byte is zero still gives 32 bytes, as
  // the JWK and signature forms need.
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(bytes.data()), coordinate_size);
  return bytes;
}

rt::Result<std::string> get_bn_param(const EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return rt::fail(openssl_error("cannot read EC key"));
  SecureBnPtr bn(raw);
  return bn_to_fixed(bn.get());
}

rt::Result<Jwk> jwk_of(const EVP_PKEY* key) {
  auto x = get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X);
  auto y = get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  // The private scalar is read too, since the JWK kept in a DpopKey is the private form.
  auto d = get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY);
  RT_TRY(x);
  RT_TRY(y);
  RT_TRY(d);
  Jwk jwk{"EC", "P-256", base64url_encode(*x), base64url_encode(*y), base64url_encode(*d)};
  // Wipes the raw scalar bytes once they are encoded.
  OPENSSL_cleanse(d->data(), d->size());
  return jwk;
}

// Decodes one base64url member that must hold exactly one P-256 field element.
rt::Result<std::string> decode_coordinate(const std::string& text, const char* member) {
  auto bytes = base64url_decode(text);
  // A coordinate of 31 or 33 bytes is refused here, before OpenSSL sees it.
  if (!bytes || bytes->size() != coordinate_size) {
    return rt::fail(std::string("invalid JWK: \"") + member + "\" is not a 32-byte base64url value");
  }
  return std::move(*bytes);
}

// Builds the EVP key pair of a private JWK: its public point and its scalar.
rt::Result<std::shared_ptr<EVP_PKEY>> key_pair_from_jwk(const Jwk& jwk) {
  if (jwk.kty != "EC" || jwk.crv != "P-256") return rt::fail("invalid JWK: not an EC P-256 key");
  auto x = decode_coordinate(jwk.x, "x");
  RT_TRY(x);
  auto y = decode_coordinate(jwk.y, "y");
  RT_TRY(y);
  // 0x04 followed by x and y is the 65-byte uncompressed point form OpenSSL takes as the public
  // key.
  std::string point = "\x04" + *x + *y;  // uncompressed SEC1 point

  if (!jwk.d) return rt::fail("invalid JWK: the private key \"d\" is missing");
  auto d = decode_coordinate(*jwk.d, "d");
  RT_TRY(d);
  // Secure-heap allocation for the private scalar; the raw bytes are wiped on both paths below.
  SecureBnPtr private_scalar(BN_secure_new());
  if (!private_scalar) rt::out_of_memory();
  if (!BN_bin2bn(reinterpret_cast<const unsigned char*>(d->data()), static_cast<int>(d->size()),
                private_scalar.get())) {
    OPENSSL_cleanse(d->data(), d->size());
    return rt::fail(openssl_error("cannot load EC key"));
  }
  OPENSSL_cleanse(d->data(), d->size());

  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!builder) rt::out_of_memory();
  if (OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, private_scalar.get()) != 1) {
    return rt::fail(openssl_error("cannot load EC key"));
  }
  // A failure of any of these steps, including an x and y that are not a point on the curve, comes
  // out as one "not a point of P-256" error.
  ParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return rt::fail(openssl_error("invalid JWK: not a point of P-256"));
  }
  auto key = own(raw);
  // A scalar that does not belong to the stored point would sign proofs
  // that no server can check; refuse it when the key is loaded.
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // The pairwise check makes sure the scalar's public point is the stored x and y.
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
    return rt::fail(openssl_error("invalid JWK: \"d\" does not match \"x\" and \"y\""));
  }
  return key;
}

std::string strip_query_and_fragment(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace

void to_json(Json& json, const Jwk& jwk) {
  json = Json::object();
  json["kty"] = jwk.kty;
  json["crv"] = jwk.crv;
  json["x"] = jwk.x;
  json["y"] = jwk.y;
  if (jwk.d) json["d"] = *jwk.d;
}

std::optional<Jwk> parse_jwk(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  // A missing member and a member that is not a string both give nothing.
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = json.find(name);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto kty = text("kty");
  auto crv = text("crv");
  auto x = text("x");
  auto y = text("y");
  if (!kty || !crv || !x || !y) return std::nullopt;
  std::optional<std::string> d;
  // A "d" that is present but not a string rejects the whole key instead of being dropped.
  if (json.contains("d")) {
    d = text("d");
    if (!d) return std::nullopt;
  }
  return Jwk{*kty, *crv, *x, *y, d};
}

rt::Result<DpopKey> DpopKey::generate() {
  RT_TRY(start_c_libraries());
  // The parameters below are read back at once, so the returned DpopKey always carries a private
  // JWK matching its key.
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!raw) return rt::fail(openssl_error("cannot generate a DPoP key"));
  auto key = own(raw);
  auto jwk = jwk_of(key.get());
  RT_TRY(jwk);
  return DpopKey(std::move(key), std::move(*jwk));
}

rt::Result<DpopKey> DpopKey::from_jwk(const Jwk& jwk) {
  RT_TRY(start_c_libraries());
  auto key = key_pair_from_jwk(jwk);
  RT_TRY(key);
  return DpopKey(std::move(*key), jwk);
}

rt::Result<std::string> DpopKey::sign(std::string_view data) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) rt::out_of_memory();
  std::size_t der_size = 0;
  // The first EVP_DigestSign call with a null buffer only reports the largest DER size; the second
  // signs, and updates der_size to the real length, which d2i_ECDSA_SIG then reads.
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &der_size, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return rt::fail(openssl_error("cannot sign DPoP proof"));
  }
  std::vector<unsigned char> der(der_size);
  if (EVP_DigestSign(ctx.get(), der.data(), &der_size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return rt::fail(openssl_error("cannot sign DPoP proof"));
  }
  // OpenSSL gives ECDSA-Sig-Value in DER; JOSE wants r and s as fixed-size
  // big-endian numbers one after the other.
  const unsigned char* cursor = der.data();
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der_size)));
  if (!sig) return rt::fail(openssl_error("cannot sign DPoP proof"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  // Each of r and s is padded to 32 bytes, giving 64 bytes whatever the lengths of the DER
  // integers.
  return bn_to_fixed(r) + bn_to_fixed(s);
}

std::string access_token_hash(std::string_view access_token) {
  return base64url_encode(sha256(access_token));
}

rt::Result<std::string> make_dpop_proof(const DpopKey& key, const DpopProofRequest& request,
                                        std::chrono::system_clock::time_point now) {
  // Sixteen random bytes, 22 base64url characters, make each proof's "jti" distinct.
  auto jti = random_token(16);
  RT_TRY(jti);

  Json header = Json::object();
  header["typ"] = "dpop+jwt";
  header["alg"] = "ES256";
  header["jwk"] = key.public_jwk();

  Json claims = Json::object();
  claims["jti"] = *jti;
  claims["htm"] = request.method;
  claims["htu"] = strip_query_and_fragment(request.url);
  // "iat" is whole seconds since the epoch; the fraction is dropped.
  claims["iat"] =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Both claims are left out entirely when absent, not written as null.
  if (request.nonce) claims["nonce"] = *request.nonce;
  if (request.access_token) claims["ath"] = access_token_hash(*request.access_token);

  std::string signing_input;
  try {
    signing_input = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
  } catch (const nlohmann::json::type_error& e) {
    // Only texts that are not UTF-8 (a nonce or URL as received) end here.
    return rt::fail(rt::Error(e.what()).context("cannot encode DPoP proof"));
  }
  auto signature = key.sign(signing_input);
  RT_TRY(signature);
  // The signing input already holds the header and claims parts, so this adds the third part of
  // the compact JWS.
  return signing_input + "." + base64url_encode(*signature);
}

}  // namespace atproto::oauth
