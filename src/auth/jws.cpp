/*
 * Parses compact ES256K tokens, checks their signatures and reads their time claims.
 * parseEs256kJws splits and decodes the token and hashes the signing input; verifyEs256k then
 * needs just that digest, the signature and a key, so one parse serves many keys. readJwtTimes
 * works on the payload alone and knows nothing of the signature, so a caller must verify first.
 * Times from claims and from the clock both become NumericDate with nanos in 0 to 999999999, so
 * comparing seconds and then nanos orders them correctly.
 */
#include "auth/jws.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <secp256k1.h>

#include <cmath>
#include <limits>

#include "domain/json_parse.hpp"

namespace agent::auth {

namespace {

// Drops the parser's error. A valid document of any JSON type passes, so callers check for an
// object themselves.
std::optional<nlohmann::json> parseJsonDocument(std::string_view text) {
  auto value = domain::parseJson(text);
  if (!value) {
    return std::nullopt;
  }
  return std::move(value).value();
}

std::optional<NumericDate> numericDateFromJson(const nlohmann::json& value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // nlohmann's is_number_integer is also true for unsigned values. They are left to the next
  // branch, because one above 2^63 - 1 would come out negative as an int64.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return NumericDate{value.get<std::int64_t>(), 0};
  }
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    return NumericDate{u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u),
                       0};
  }
  if (value.is_number_float()) {
    double x = value.get<double>();
    if (std::isnan(x)) {
      return std::nullopt;
    }
    // 2^63 as a double; anything at or beyond either end is held there.
    constexpr double kLimit = 9223372036854775808.0;
    if (x >= kLimit) {
      return NumericDate{kMax, 999'999'999};
    }
    // -2^63 itself fits an int64 and goes on. With both ends and the infinities handled, the cast
    // to int64 below stays in range; outside it the cast would be undefined.
    if (x < -kLimit) {
      return NumericDate{kMin, 0};
    }
    // floor instead of truncation keeps the fraction from being negative: -1.5 becomes seconds -2
    // and nanos 500000000.
    double whole = std::floor(x);
    auto nanos = static_cast<std::int64_t>(std::llround((x - whole) * 1e9));
    auto seconds = static_cast<std::int64_t>(whole);
    // Rounding can reach a full second: a fraction of 0.9999999999 gives 1000000000 nanos. It is
    // carried into seconds so that nanos stays in its range.
    if (nanos >= 1'000'000'000) {
      nanos -= 1'000'000'000;
      if (seconds == kMax) {
        return NumericDate{kMax, 999'999'999};
      }
      ++seconds;
    }
    return NumericDate{seconds, static_cast<std::uint32_t>(nanos)};
  }
  return std::nullopt;
}

// SHA-256 of `data`. The digest's implementation is looked up once: the one-shot SHA256() looks it
// up in the provider store on every call, a good part of the cost of hashing a token.
std::array<std::uint8_t, 32> sha256(std::string_view data) {
  struct Md {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    ~Md() { EVP_MD_free(md); }
  };
  static const Md kSha256;
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  // If the fetch or the digest call failed, the one-shot function computes the digest instead.
  if (kSha256.md == nullptr ||
      EVP_Digest(data.data(), data.size(), digest.data(), &size, kSha256.md, nullptr) != 1 ||
      size != digest.size()) {
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  }
  return digest;
}

}  // namespace

std::optional<Es256kJws> parseEs256kJws(std::string_view token) {
  auto firstDot = token.find('.');
  if (firstDot == std::string_view::npos) {
    return std::nullopt;
  }
  auto secondDot = token.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos ||
      token.find('.', secondDot + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto headerText = decodeBase64Url(token.substr(0, firstDot));
  auto payload = decodeBase64Url(token.substr(firstDot + 1, secondDot - firstDot - 1));
  auto signature = decodeBase64Url(token.substr(secondDot + 1));
  if (!headerText || !payload || !signature || signature->size() != 64) {
    return std::nullopt;
  }
  auto header = parseJsonDocument(*headerText);
  if (!header || !header->is_object()) {
    return std::nullopt;
  }
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || alg->get_ref<const std::string&>() != "ES256K") {
    return std::nullopt;
  }
  if (header->contains("enc") || header->contains("crit")) {
    return std::nullopt;
  }
  Es256kJws jws;
  jws.header = std::move(*header);
  jws.payload = std::move(*payload);
  // The signature covers the encoded text, not the decoded bytes, so the input is cut from the
  // token itself: for "aaa.bbb.ccc" it is "aaa.bbb".
  jws.digest = sha256(token.substr(0, secondDot));
  for (std::size_t i = 0; i < 64; ++i) {
    jws.signature[i] = static_cast<std::uint8_t>((*signature)[i]);
  }
  return jws;
}

bool isCurvePoint(const CompressedKey& key) {
  secp256k1_pubkey point;
  return secp256k1_ec_pubkey_parse(secp256k1_context_static, &point, key.unCompressedKey().data(),
                                   CompressedKey::kSize) == 1;
}

bool verifyEs256k(const Es256kJws& jws, const CompressedKey& key) {
  // Verification needs no precomputed tables, so the library's static context serves.
  const secp256k1_context* ctx = secp256k1_context_static;
  secp256k1_pubkey point;
  if (secp256k1_ec_pubkey_parse(ctx, &point, key.unCompressedKey().data(), CompressedKey::kSize) !=
      1) {
    return false;
  }
  secp256k1_ecdsa_signature sig;
  // Fails when R or S is not below the group order.
  if (secp256k1_ecdsa_signature_parse_compact(ctx, &sig, jws.signature.data()) != 1) {
    return false;
  }
  // libsecp256k1 verifies only low-S signatures; a high-S one is the same signature mirrored.
  secp256k1_ecdsa_signature_normalize(ctx, &sig, &sig);
  return secp256k1_ecdsa_verify(ctx, &sig, jws.digest.data(), &point) == 1;
}

NumericDate numericDateFromNanos(std::int64_t nanosSinceEpoch) {
  std::int64_t seconds = nanosSinceEpoch / 1'000'000'000;
  std::int64_t nanos = nanosSinceEpoch % 1'000'000'000;
  // Integer division truncates towards zero, so -1 ns first gives 0 seconds and -1 nanos; the
  // borrow makes that -1 seconds and 999999999 nanos.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  return NumericDate{seconds, static_cast<std::uint32_t>(nanos)};
}

std::string renderNumericDate(const NumericDate& date) {
  std::string out;
  std::uint64_t whole = 0;
  std::uint32_t fraction = date.nanos;
  // Negative dates are stored rounded down, so they are turned back into a magnitude: seconds -2
  // with nanos 500000000 gives whole 1 and fraction 500000000, printed as "-1.5s". Adding 1 before
  // negating avoids overflow at the smallest int64.
  if (date.seconds < 0) {
    out.push_back('-');
    // -(seconds + nanos/1e9) = (-seconds - 1) + (1e9 - nanos)/1e9 when there is a fraction.
    whole = static_cast<std::uint64_t>(-(date.seconds + 1)) + (fraction == 0 ? 1 : 0);
    fraction = fraction == 0 ? 0 : 1'000'000'000 - fraction;
  } else {
    whole = static_cast<std::uint64_t>(date.seconds);
  }
  out += std::to_string(whole);
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    // Padding to nine digits keeps the place value: 50000000 nanos becomes "050000000" and is then
    // trimmed to "05". The trimming loop ends because the fraction is not zero.
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') {
      digits.pop_back();
    }
    out.push_back('.');
    out += digits;
  }
  out.push_back('s');
  return out;
}

std::optional<JwtTimes> readJwtTimes(std::string_view payload) {
  auto doc = parseJsonDocument(payload);
  if (!doc || !doc->is_object()) {
    return std::nullopt;
  }
  // These claims are not kept, but a wrong type in one of them rejects the whole payload.
  for (const char* name : {"iss", "sub", "jti"}) {
    auto it = doc->find(name);
    if (it != doc->end() && !it->is_null() && !it->is_string()) {
      return std::nullopt;
    }
  }
  if (auto aud = doc->find("aud"); aud != doc->end() && !aud->is_null()) {
    if (aud->is_array()) {
      for (const auto& a : *aud) {
        if (!a.is_string()) {
          return std::nullopt;
        }
      }
    } else if (!aud->is_string()) {
      return std::nullopt;
    }
  }
  JwtTimes times;
  // A null slot means that the claim's type is checked and its value is not stored. That pair
  // spells out its type because nullptr alone would deduce a different one from the other two.
  for (auto [name, slot] : {std::pair{"iat", &times.iat}, std::pair{"exp", &times.exp},
                            std::pair<const char*, std::optional<NumericDate>*>{"nbf", nullptr}}) {
    auto it = doc->find(name);
    if (it == doc->end() || it->is_null()) {  // a null claim counts as absent
      continue;
    }
    auto date = numericDateFromJson(*it);
    if (!date) {
      return std::nullopt;
    }
    if (slot != nullptr) {
      *slot = *date;
    }
  }
  return times;
}

}  // namespace agent::auth
