#pragma once
// The owner's public key: a secp256k1 point in its 33-byte compressed form. The type checks only
// the length; whether the bytes are a point is found out when the key is converted for
// verification (auth::compressedKeyToJwk).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent::domain {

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

// Diagnostic form: CompressedKey {unCompressedKey = "\STX..."} (parenthesised above precedence
// 10).
void showsPrec(int prec, const CompressedKey& key, std::string& out);

}  // namespace agent::domain
