#pragma once
// The owner's public key converted for ES256K verification.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/compressed_key.hpp"
#include "domain/result.hpp"

namespace agent::auth {

using domain::CompressedKey;

// The public JSON Web Key that verifies ES256K signatures made with a key: an elliptic-curve key on
// secp256k1 with the point's coordinates, no key id and no key use.
struct EcPublicJwk {
  static constexpr std::string_view kKeyType = "EC";
  static constexpr std::string_view kCurve = "secp256k1";
  static constexpr std::string_view kAlgorithm = "ES256K";
  std::array<std::uint8_t, 32> x{};  // big-endian
  std::array<std::uint8_t, 32> y{};  // big-endian

  // 0x04, x, y: the uncompressed encoding of the point.
  std::array<std::uint8_t, 65> uncompressed() const;
  bool operator==(const EcPublicJwk&) const = default;
};

// Fails (with a short reason) when libsecp256k1 does not accept the 33 bytes as a point.
domain::Result<EcPublicJwk, std::string> compressedKeyToJwk(const CompressedKey& key);

}  // namespace agent::auth
