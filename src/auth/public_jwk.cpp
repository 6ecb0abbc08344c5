/*
 * Expands a 33-byte compressed key into its x and y coordinates with libsecp256k1, and joins such
 * coordinates into the 65-byte uncompressed form. The library works out y from x and the prefix
 * byte, which is why bytes that are no point fail here.
 */
#include "auth/public_jwk.hpp"

#include <secp256k1.h>

#include <algorithm>
#include <memory>

namespace agent::auth {
namespace {

// A verification-only context, made once; libsecp256k1 contexts are safe to share for reading.
const secp256k1_context* context() {
  static const std::unique_ptr<secp256k1_context, void (*)(secp256k1_context*)> ctx(
      secp256k1_context_create(SECP256K1_CONTEXT_NONE), secp256k1_context_destroy);
  return ctx.get();
}

}  // namespace

std::array<std::uint8_t, 65> EcPublicJwk::uncompressed() const {
  std::array<std::uint8_t, 65> out{};
  out[0] = 0x04;
  std::copy(x.begin(), x.end(), out.begin() + 1);
  std::copy(y.begin(), y.end(), out.begin() + 33);
  return out;
}

domain::Result<EcPublicJwk, std::string> compressedKeyToJwk(const CompressedKey& key) {
  secp256k1_pubkey point;
  const auto& bytes = key.unCompressedKey();
  if (secp256k1_ec_pubkey_parse(context(), &point, bytes.data(), bytes.size()) != 1) {
    return domain::failure(std::string("not a secp256k1 public key"));
  }
  std::array<std::uint8_t, 65> full{};
  // Holds the buffer's capacity going in and the number of bytes written coming out.
  std::size_t length = full.size();
  secp256k1_ec_pubkey_serialize(context(), full.data(), &length, &point, SECP256K1_EC_UNCOMPRESSED);
  EcPublicJwk jwk;
  // Byte 0 is the 0x04 prefix, x fills bytes 1 to 32 and y bytes 33 to 64.
  std::copy(full.begin() + 1, full.begin() + 33, jwk.x.begin());
  std::copy(full.begin() + 33, full.end(), jwk.y.begin());
  return jwk;
}

}  // namespace agent::auth
