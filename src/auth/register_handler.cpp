#include "auth/register_handler.hpp"

#include "auth/guards.hpp"
#include "auth/jws.hpp"
#include "auth/product_key.hpp"
#include "context/agent_ctx.hpp"
#include "db/authorized_key.hpp"
#include "domain/hex.hpp"
#include "web/json_body.hpp"

namespace agent::auth {

namespace {

// Carries the decision out of the transaction, so that a refusal is thrown after the transaction
// and the mutex are done with.
enum class Outcome { Registered, Forbidden, Unauthorized };

}  // namespace

std::optional<CompressedKey> decodeHexPubKey(std::string_view text) {
  if (text.size() != 2 * CompressedKey::kSize) {
    return std::nullopt;
  }
  CompressedKey::Bytes bytes{};
  for (std::size_t i = 0; i < CompressedKey::kSize; ++i) {
    int hi = domain::hexDigitValue(text[2 * i]);
    int lo = domain::hexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  CompressedKey key(bytes);
  if (!isCurvePoint(key)) {
    return std::nullopt;
  }
  return key;
}

RegisterReq parseRegisterReq(const domain::JsonIn& in) {
  in.requireObject("Register Request");
  std::string productKey = domain::readText(in.member("productKey"));
  domain::JsonIn pubKeyIn = in.member("pubKey");
  auto key = decodeHexPubKey(domain::readText(pubKeyIn));
  if (!key) {
    // Failing on the member's own reader ties the error to pubKey. The dereference below relies on
    // fail not returning.
    pubKeyIn.fail(std::string(kInvalidHexPubKey));
  }
  return RegisterReq{std::move(productKey), *key};
}

Registrar::Registrar(std::string productKeyPath, const sys::Clock& clock)
    : productKeyPath_(std::move(productKeyPath)), clock_(clock) {}

http::Response Registrar::operator()(const web::HandlerContext& ctx) {
  RegisterReq req = web::requireCheckJsonBody(ctx, parseRegisterReq);

  Outcome outcome;
  {
    std::lock_guard lock(mutex_);
    outcome = ctx.app().agentDbPool().run([&](db::Connection& connection) {
      // A write first, so that the transaction holds the write lock before it reads the root
      // key: the check and the insert-or-update below then see and change one state.
      connection.exec("UPDATE \"authorized_key\" SET \"id\" = \"id\" WHERE 0");
      auto root = db::selectFirstRootKey(connection);
      if (root && !(root->key.authorizedKeyPubKey == req.registerPubKey)) {
        return Outcome::Forbidden;
      }
      if (!sameProductKey(getProductKey(productKeyPath_), req.registerProductKey)) {
        return Outcome::Unauthorized;
      }
      db::Timestamp now = clock_.now();
      db::upsertAuthorizedKey(connection, db::AuthorizedKey{now, now, "Root", req.registerPubKey,
                                                            /*authorizedKeyRoot=*/true});
      return Outcome::Registered;
    });
  }

  switch (outcome) {
    case Outcome::Forbidden:
      forbidden(ctx);
    case Outcome::Unauthorized:
      unauthorized(ctx);
    case Outcome::Registered:
      break;
  }
  return http::emptyContent();
}

}  // namespace agent::auth
