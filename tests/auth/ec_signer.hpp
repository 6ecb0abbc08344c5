/*
 * Makes a fresh EC key pair per signer and turns JSON header and payload texts into signed compact
 * tokens. The two encoded parts, joined by a dot, go to the signer, which hashes and signs them,
 * unpacks the DER result into its two numbers and writes these as a fixed 64 bytes for the last
 * part. Failures to generate the key, read it or sign are thrown as std::runtime_error.
 */
#pragma once
// Token signing for the tests with OpenSSL's EVP interface, independent of the libsecp256k1 code
// that verifies: EC keys on secp256k1 (or P-256), DER signatures turned into R || S, with the S
// half chosen high or low on purpose.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "auth/jws.hpp"

namespace agent::auth::test {

// With n as the group order, (R, S) and (R, n - S) both satisfy the ECDSA equation, so S can be
// moved to either half without signing again.
enum class SForm { AsSigned, Low, High };

class EcSigner {
 public:
  // "secp256k1" or "prime256v1".
  explicit EcSigner(const char* curve = "secp256k1") : curve_(curve) {
    pkey_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    if (!pkey_) {
      throw std::runtime_error("EC key generation failed");
    }
  }

  // The 33-byte compressed public key.
  std::string compressedPublicKey() const {
    // The point format is a setting held by the key object, so it has to be set before the read;
    // otherwise the result would be the 65-byte uncompressed form.
    if (EVP_PKEY_set_utf8_string_param(pkey_.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                       "compressed") != 1) {
      throw std::runtime_error("cannot choose the compressed point format");
    }
    unsigned char buf[80];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(pkey_.get(), OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf,
                                        &len) != 1) {
      throw std::runtime_error("cannot read the public key");
    }
    return std::string(reinterpret_cast<char*>(buf), len);
  }

  CompressedKey key() const { return *CompressedKey::fromBytes(compressedPublicKey()); }

  // ECDSA with SHA-256 over `message`: R || S, 32 bytes each.
  std::string signRs(std::string_view message, SForm form) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char der[128];
    size_t derLen = sizeof der;
    if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey_.get()) != 1 ||
        EVP_DigestSign(md.get(), der, &derLen,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      throw std::runtime_error("signing failed");
    }
    const unsigned char* p = der;
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)), ECDSA_SIG_free);
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s still belong to sig, so sig must outlive their use and S is changed in a copy.
    ECDSA_SIG_get0(sig.get(), &r, &s);

    BIGNUM* orderRaw = nullptr;
    BN_hex2bn(&orderRaw, std::string(curve_) == "secp256k1"
                             ? "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141"
                             : "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    std::unique_ptr<BIGNUM, decltype(&BN_free)> order(orderRaw, BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> half(BN_dup(order.get()), BN_free);
    // The order is odd, so the shift rounds down. With n = 7 the half is 3: S from 1 to 3 is low,
    // 4 to 6 is high, and n - S maps one range onto the other.
    BN_rshift1(half.get(), half.get());
    std::unique_ptr<BIGNUM, decltype(&BN_free)> chosen(BN_dup(s), BN_free);
    bool high = BN_cmp(s, half.get()) > 0;
    if ((form == SForm::Low && high) || (form == SForm::High && !high)) {
      BN_sub(chosen.get(), order.get(), s);
    }
    unsigned char rs[64];
    // Padding keeps leading zero bytes; a shorter R would otherwise leave its 32-byte place partly
    // unfilled.
    BN_bn2binpad(r, rs, 32);
    BN_bn2binpad(chosen.get(), rs + 32, 32);
    return std::string(reinterpret_cast<char*>(rs), 64);
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  // The text is not copied, so it must outlive the signer, as a string literal does.
  const char* curve_;
  std::unique_ptr<EVP_PKEY, Free> pkey_;
};

// header "." payload "." signature, each base64url; the signature made over the first two.
inline std::string signedToken(const EcSigner& signer, std::string_view headerJson,
                               std::string_view payloadJson, SForm form = SForm::AsSigned) {
  // The signature covers the encoded text with its dot, not the JSON itself.
  std::string input = encodeBase64Url(headerJson) + "." + encodeBase64Url(payloadJson);
  return input + "." + encodeBase64Url(signer.signRs(input, form));
}

inline std::string claims(long long iat, long long exp) {
  return "{\"iat\":" + std::to_string(iat) + ",\"exp\":" + std::to_string(exp) + "}";
}

inline constexpr std::string_view kEs256kHeader = R"({"alg":"ES256K","typ":"JWT"})";

}  // namespace agent::auth::test
