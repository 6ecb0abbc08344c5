/*
 * Follows a compact token from parsing through signature verification to the dates in its payload.
 * Parsing refuses a wrong shape or header, while verification tests the signature against a key
 * that the caller supplies. A parsed token is therefore not yet a verified one: the tampered
 * tokens here still parse and fail only at the second step. The remaining tests cover how dates
 * are split into seconds and nanoseconds, and which claim values make a payload unreadable.
 */
#include "auth/jws.hpp"

#include <gtest/gtest.h>

#include "auth/ec_signer.hpp"

namespace agent::auth {
namespace {

using test::EcSigner;
using test::kEs256kHeader;
using test::SForm;
using test::signedToken;

TEST(Es256kJws, VerifiesLowAndHighSSignaturesOfTheSigningKeyOnly) {
  EcSigner signer;
  EcSigner other;
  // libsecp256k1 accepts only the low half of S in its own verify call, so the high form passes
  // only if S is normalised first.
  for (SForm form : {SForm::Low, SForm::High}) {
    auto token = signedToken(signer, kEs256kHeader, test::claims(1, 2), form);
    auto jws = parseEs256kJws(token);
    ASSERT_TRUE(jws);
    EXPECT_TRUE(verifyEs256k(*jws, signer.key()));
    EXPECT_FALSE(verifyEs256k(*jws, other.key()));
    EXPECT_EQ(jws->payload, test::claims(1, 2));
  }
}

TEST(Es256kJws, TamperedPartsDoNotVerify) {
  EcSigner signer;
  auto token = signedToken(signer, kEs256kHeader, test::claims(1, 2));
  // The first dot ends the header and the last one precedes the signature, so each edit below can
  // replace one part and keep the other two.
  auto dot1 = token.find('.');
  auto dot2 = token.rfind('.');
  // Another payload under the original signature.
  std::string payloadSwapped =
      token.substr(0, dot1 + 1) + encodeBase64Url(test::claims(1, 3)) + token.substr(dot2);
  // Another header (still ES256K) under the original signature.
  std::string headerSwapped = encodeBase64Url(R"({"alg":"ES256K"})") + token.substr(dot1);
  std::string sigFlipped = token;
  // This character lies inside R. Replacing it with another base64url letter keeps the signature
  // at 64 bytes, so the token still parses and the failure comes from verification.
  sigFlipped[dot2 + 5] = sigFlipped[dot2 + 5] == 'A' ? 'B' : 'A';
  for (const auto& t : {payloadSwapped, headerSwapped, sigFlipped}) {
    auto jws = parseEs256kJws(t);
    ASSERT_TRUE(jws) << t;
    EXPECT_FALSE(verifyEs256k(*jws, signer.key())) << t;
  }
}

TEST(Es256kJws, RefusesOtherFormsAndHeaders) {
  EcSigner signer;
  EcSigner p256("prime256v1");
  auto claims = test::claims(1, 2);
  auto good = signedToken(signer, kEs256kHeader, claims);
  // Being a well-formed 64-byte signature, it leaves the header as the reason for refusal where it
  // is reused.
  std::string sig64 = good.substr(good.rfind('.') + 1);
  std::string body = encodeBase64Url(claims);

  struct Case {
    const char* what;
    std::string token;
  };
  // These must fail in parsing, before a key is involved. The DER entry imitates such a signature
  // by its 70-byte length and its repeated byte '0', which is 0x30, the DER sequence tag.
  std::vector<Case> cases = {
      {"alg none, empty signature", encodeBase64Url(R"({"alg":"none"})") + "." + body + "."},
      {"alg none with a signature",
       encodeBase64Url(R"({"alg":"none"})") + "." + body + "." + sig64},
      {"ES256 on P-256", signedToken(p256, R"({"alg":"ES256"})", claims)},
      {"ES256 header over a secp256k1 signature",
       signedToken(signer, R"({"alg":"ES256"})", claims)},
      {"lower-case alg", signedToken(signer, R"({"alg":"es256k"})", claims)},
      {"no alg", signedToken(signer, R"({"typ":"JWT"})", claims)},
      {"crit", signedToken(signer, R"({"alg":"ES256K","crit":["exp"],"exp":1})", claims)},
      {"JWE header", signedToken(signer, R"({"alg":"ES256K","enc":"A256GCM"})", claims)},
      {"five parts (JWE)", good + ".AAAA.AAAA"},
      {"two parts", good.substr(0, good.rfind('.'))},
      {"header not an object", signedToken(signer, R"(["ES256K"])", claims)},
      {"header not JSON", signedToken(signer, R"({"alg":"ES256K")", claims)},
      {"63-byte signature",
       good.substr(0, good.rfind('.') + 1) + encodeBase64Url(std::string(63, 'x'))},
      {"DER signature",
       good.substr(0, good.rfind('.') + 1) + encodeBase64Url(std::string(70, '0'))},
      {"padded signature", good + "=="},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parseEs256kJws(c.token)) << c.what;
  }
}

TEST(Es256kJws, KeysCarriedInTheHeaderAreNeverUsed) {
  EcSigner owner;
  EcSigner intruder;
  // The intruder signs with its own key and offers it in the header; only our key is asked.
  std::string header = std::string(R"({"alg":"ES256K","jwk":{"kty":"EC","crv":"secp256k1"},)") +
                       R"("jku":"https://evil.example/k","x5c":["AAAA"],"kid":"x"})";
  auto jws = parseEs256kJws(signedToken(intruder, header, test::claims(1, 2)));
  // The extra header members do not stop the parse; the two results below then differ only by the
  // key passed in.
  ASSERT_TRUE(jws);
  EXPECT_FALSE(verifyEs256k(*jws, owner.key()));
  EXPECT_TRUE(verifyEs256k(*jws, intruder.key()));
}

TEST(Es256kJws, SignatureOutsideTheGroupOrderAndBadKeysVerifyNothing) {
  EcSigner signer;
  auto token = signedToken(signer, kEs256kHeader, test::claims(1, 2));
  auto jws = parseEs256kJws(token);
  ASSERT_TRUE(jws);
  auto overflow = *jws;
  // Bytes 32 to 63 hold S, which becomes 2^256 - 1. That is above the group order, while a valid S
  // lies between 1 and n - 1. The all-zero case below falls under that range.
  std::fill(overflow.signature.begin() + 32, overflow.signature.end(), 0xFF);
  EXPECT_FALSE(verifyEs256k(overflow, signer.key()));
  auto zero = *jws;
  std::fill(zero.signature.begin(), zero.signature.end(), 0);
  EXPECT_FALSE(verifyEs256k(zero, signer.key()));

  // x = 0 and x = 5: x^3 + 7 is no square modulo p, so neither prefix gives a point.
  for (std::uint8_t x : {0, 5}) {
    // The coordinate is big-endian and starts zeroed, so writing byte 32 alone sets x to the small
    // number.
    CompressedKey::Bytes bytes{};
    bytes[0] = 0x02;
    bytes[32] = x;
    EXPECT_FALSE(isCurvePoint(CompressedKey(bytes)));
    bytes[0] = 0x03;
    EXPECT_FALSE(verifyEs256k(*jws, CompressedKey(bytes)));
  }
  for (std::uint8_t prefix : {0x00, 0x04, 0x05}) {
    // Keeping a genuine x leaves the lead byte as the only possible cause of the refusal.
    auto bytes = signer.key().unCompressedKey();
    bytes[0] = prefix;
    EXPECT_FALSE(isCurvePoint(CompressedKey(bytes)));
    EXPECT_FALSE(verifyEs256k(*jws, CompressedKey(bytes)));
  }
  EXPECT_TRUE(isCurvePoint(signer.key()));
}

TEST(NumericDates, RenderAsDecimalSeconds) {
  struct Case {
    NumericDate date;
    const char* text;
  };
  // Nanoseconds count forward even before zero, so -2 seconds plus 500,000,000 ns is -1.5.
  // Trailing zeros of the fraction are dropped and leading ones kept: 250,000,000 gives .25 and 1
  // gives .000000001.
  for (const auto& c : std::vector<Case>{{{1700000000, 0}, "1700000000s"},
                                         {{1700000000, 250'000'000}, "1700000000.25s"},
                                         {{0, 1}, "0.000000001s"},
                                         {{-2, 500'000'000}, "-1.5s"},
                                         {{-5, 0}, "-5s"}}) {
    EXPECT_EQ(renderNumericDate(c.date), c.text);
  }
  // The division rounds towards minus infinity, which keeps the nanoseconds between 0 and
  // 999,999,999.
  EXPECT_EQ(numericDateFromNanos(-1), (NumericDate{-1, 999'999'999}));
  EXPECT_EQ(numericDateFromNanos(1'500'000'000), (NumericDate{1, 500'000'000}));
}

TEST(JwtTimes, ReadsIatAndExpFromRegisteredClaims) {
  // Whitespace after the object is accepted, unlike the trailing text and the second object in the
  // refused list below.
  auto t = readJwtTimes(R"({"iat":1700000000,"exp":1700000060.5,"sub":"me","aud":["a"]})"
                        "\r\n\t ");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->iat, (NumericDate{1700000000, 0}));
  EXPECT_EQ(t->exp, (NumericDate{1700000060, 500'000'000}));

  // An absent exp leaves its field empty without failing the read. An unknown claim may hold an
  // object, and a null iss is accepted.
  auto missing = readJwtTimes(R"({"iat":1,"nbf":5,"custom":{"x":[1]},"iss":null})");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->iat);
  EXPECT_FALSE(missing->exp);

  // Both numbers exceed the signed 64-bit range, the second being 2^64 - 1, and are clamped to its
  // maximum instead of being refused.
  auto huge = readJwtTimes(R"({"exp":1e300,"iat":18446744073709551615})");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->exp->seconds, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(huge->iat->seconds, std::numeric_limits<std::int64_t>::max());

  // Registered claims are type-checked even when they carry no time that is returned: a numeric
  // iss or a number inside aud spoils the whole payload. The jti entry contains a byte that is not
  // valid UTF-8.
  for (std::string_view bad :
       {R"([1,2])", R"("x")", R"({"iat":1} x)", R"({"iat":1}{})", R"({"iat":"1"})",
        R"({"exp":true})", R"({"nbf":"soon"})", R"({"iss":5})", R"({"aud":[1]})", R"({"sub":{}})",
        "{\"jti\":\"\xff\"}", ""}) {
    EXPECT_FALSE(readJwtTimes(bad)) << bad;
  }
}

}  // namespace
}  // namespace agent::auth
