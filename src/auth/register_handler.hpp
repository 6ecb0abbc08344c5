#pragma once
// POST /v0/register: a new owner takes possession of the device by registering a public key,
// proving with the device's product key that they hold it. The key becomes the root key; once a
// root key exists only that same key is accepted again (which refreshes its update time).
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/public_jwk.hpp"
#include "domain/json_read.hpp"
#include "sys/clock.hpp"
#include "web/handler.hpp"

namespace agent::auth {

struct RegisterReq {
  std::string registerProductKey;
  CompressedKey registerPubKey;

  bool operator==(const RegisterReq&) const = default;
};

inline constexpr std::string_view kInvalidHexPubKey = "Invalid Hex Encoded Public Key";

// Base-16 text (digits and letters a-f in either case, two per byte) as the 33 bytes of a
// compressed secp256k1 point. Nothing for an odd number of digits, another character, another
// length or bytes that are no point on the curve (such a key could never sign a token).
std::optional<CompressedKey> decodeHexPubKey(std::string_view text);

// The reader of the body, named "Register Request": an object with the strings "productKey" and
// then "pubKey"; other members are ignored. A bad "pubKey" fails with kInvalidHexPubKey.
RegisterReq parseRegisterReq(const domain::JsonIn& in);

// The registration handler with its clock and product-key file. Registrations through one
// Registrar run one at a time, and the root-key check and the insert-or-update run in one
// transaction that holds the database's write lock from its first statement, so two overlapping
// registrations of different keys can never both become root (not even from two processes).
class Registrar {
 public:
  // `clock` must outlive the Registrar.
  Registrar(std::string productKeyPath, const sys::Clock& clock);

  // 400 for a body that is not a RegisterReq; 403 when another root key is registered (checked
  // before the product key); 401 when the product key differs; otherwise the key is stored as
  // the root row "Root" (or, when already stored, only its update time is set) and the answer is
  // 200 with an empty body. A product-key file that cannot be read fails the request and writes
  // no row.
  http::Response operator()(const web::HandlerContext& ctx);

 private:
  std::string productKeyPath_;
  const sys::Clock& clock_;
  std::mutex mutex_;
};

}  // namespace agent::auth
