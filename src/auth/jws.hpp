#pragma once
// Compact JSON Web Signatures (three base64url parts joined by ".") signed with ES256K: ECDSA on
// secp256k1 over the SHA-256 digest of the signing input, the signature being the 64 bytes R || S.
// Only the token's own bytes are used: a key the header carries ("jwk", "jku", "x5c", "x5u") is
// never looked at, and the verifying key is always one of ours.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/public_jwk.hpp"
#include "domain/encoding.hpp"

namespace agent::auth {

// The strict base64url of the token parts (see sys/encoding.hpp).
using domain::decodeBase64Url;
using domain::encodeBase64Url;

// A token that has the form of an ES256K-signed JWS; its signature is not yet checked.
struct Es256kJws {
  nlohmann::json header;  // the protected header, a JSON object
  std::string payload;    // the payload bytes
  // SHA-256 of the signing input (the first two parts and the "." between them): what the
  // signature signs, hashed once for every key it is checked against.
  std::array<std::uint8_t, 32> digest{};
  std::array<std::uint8_t, 64> signature{};  // R || S, big-endian
};

// The token read as a compact JWS whose protected header is a JSON object with "alg" "ES256K".
// Nothing for any other form: not three parts (a compact JWE has five), bad base64url, a header
// that is not a JSON object, another "alg" (also "none"), an "enc" member (an encrypted token),
// a "crit" member (we understand no extension) or a signature that is not 64 bytes.
std::optional<Es256kJws> parseEs256kJws(std::string_view token);

// Whether the signature was made by `key`. A key whose bytes are not a curve point verifies
// nothing. High-S signatures are accepted like their low-S twins: standard signers produce either.
bool verifyEs256k(const Es256kJws& jws, const CompressedKey& key);

// Whether the 33 bytes are a point on secp256k1 in compressed form.
bool isCurvePoint(const CompressedKey& key);

// A JWT NumericDate: seconds since 1970-01-01T00:00:00Z with a fraction, kept as whole seconds
// (rounded down) and nanoseconds into that second. Values beyond the 64-bit range of seconds
// are held at its ends.
struct NumericDate {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0 .. 999999999

  auto operator<=>(const NumericDate&) const = default;
};

NumericDate numericDateFromNanos(std::int64_t nanosSinceEpoch);
// The number as decimal seconds, the fraction without trailing zeros and without a decimal point
// when whole, followed by "s": "1700000000s", "1700000000.25s", "-1.5s".
std::string renderNumericDate(const NumericDate& date);

// The registered claims of a JWT payload that the agent uses.
struct JwtTimes {
  std::optional<NumericDate> iat;
  std::optional<NumericDate> exp;
};

// The payload read as one JSON document (only blanks, tabs, carriage returns and line feeds may
// follow it) holding a JSON object of claims, where the registered claims, when present and not
// null, have their types: "iss", "sub", "jti" strings, "aud" a string or an array of strings,
// "exp", "nbf", "iat" numbers. Nothing when it is not such a document.
std::optional<JwtTimes> readJwtTimes(std::string_view payload);

}  // namespace agent::auth
