#pragma once
// The owner's public key: a secp256k1 point in its 33-byte compressed form. The type checks only
// the length; whether the bytes are a point is found out when the key is converted for
// verification (compressedKeyToJwk).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sql_value.hpp"
#include "domain/result.hpp"

namespace agent::auth {

class CompressedKey {
 public:
  static constexpr std::size_t kSize = 33;
  using Bytes = std::array<std::uint8_t, kSize>;

  explicit CompressedKey(const Bytes& bytes) : bytes_(bytes) {}

  // The key with these bytes, or nothing when there are not exactly 33.
  static std::optional<CompressedKey> fromBytes(std::string_view bytes) {
    if (bytes.size() != kSize) {
      return std::nullopt;
    }
    Bytes b{};
    for (std::size_t i = 0; i < kSize; ++i) {
      b[i] = static_cast<std::uint8_t>(bytes[i]);
    }
    return CompressedKey(b);
  }

  const Bytes& unCompressedKey() const { return bytes_; }
  // The 33 bytes as a byte string (the stored blob).
  std::string byteString() const {
    return std::string(reinterpret_cast<const char*>(bytes_.data()), kSize);
  }

  bool operator==(const CompressedKey&) const = default;

 private:
  Bytes bytes_;
};

// The stored form: a blob of the 33 bytes.
inline db::SqlValue compressedKeyToPersistValue(const CompressedKey& key) {
  return db::SqlValue::ofBlob(key.byteString());
}

// A stored value as a key: a blob (or a text, as its UTF-8 bytes) of exactly 33 bytes; another
// length fails with "Invalid Size"; a kind that does not convert to bytes fails with that
// conversion's message.
inline domain::Result<CompressedKey, std::string> compressedKeyFromPersistValue(
    const db::SqlValue& value) {
  auto bytes = db::sqlValueToBytes(value);
  if (!bytes) {
    return domain::failure(bytes.error());
  }
  auto key = CompressedKey::fromBytes(*bytes);
  if (!key) {
    return domain::failure(std::string("Invalid Size"));
  }
  return *key;
}

// Diagnostic form: CompressedKey {unCompressedKey = "\STX..."} (parenthesised above precedence
// 10).
void showsPrec(int prec, const CompressedKey& key, std::string& out);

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
