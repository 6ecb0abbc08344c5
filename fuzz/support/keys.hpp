#pragma once
// The fixed owner keys of the fuzz targets: the public keys of the secret scalars 0x01..01,
// 0x02..02 and 0x03..03 (32 equal bytes each). fuzz/make_seeds.py signs the seed tokens with the
// same scalars, so that seeds start out as tokens that verify.
#include <secp256k1.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/authorized_key.hpp"
#include "domain/compressed_key.hpp"

namespace agent::fuzz {

inline domain::CompressedKey fixedPublicKey(std::uint8_t fill) {
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
  std::array<unsigned char, 32> secret{};
  secret.fill(fill);
  secp256k1_pubkey pub;
  if (secp256k1_ec_pubkey_create(ctx, &pub, secret.data()) != 1) {
    throw std::logic_error("fixed secret is not a valid scalar");
  }
  domain::CompressedKey::Bytes bytes{};
  std::size_t len = bytes.size();
  secp256k1_ec_pubkey_serialize(ctx, bytes.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
  return domain::CompressedKey(bytes);
}

// Three rows, ids 1..3, the first one the root key.
inline std::vector<db::AuthorizedKeyEntity> fixedKeyRows() {
  std::vector<db::AuthorizedKeyEntity> rows;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    db::Timestamp t{std::chrono::seconds{1600000000}};
    rows.push_back(
        {i, db::AuthorizedKey{t, t, "key" + std::to_string(i), fixedPublicKey(i), i == 1}});
  }
  return rows;
}

// The time the seed tokens were made for: 2023-11-14T22:13:20Z.
inline constexpr std::int64_t kFuzzNowSeconds = 1700000000;

}  // namespace agent::fuzz
