#include "auth/guards.hpp"

#include "context/agent_ctx.hpp"

namespace agent::auth {

void unauthorized(const http::web::HandlerContext& ctx) {
  ctx.finishWith(401, http::kTextContentType, {});
}

void forbidden(const http::web::HandlerContext& ctx) {
  ctx.finishWith(403, http::kTextContentType, {});
}

db::AuthorizedKeyId lookupAuthorizedKeyId(const http::web::HandlerContext& ctx) {
  auto id = ctx.request().vault.get(ctx.app().agentAuthKeySlot());
  if (!id) {
    unauthorized(ctx);
  }
  return *id;
}

void requireAuthorizedKey(const http::web::HandlerContext& ctx) {
  if (ctx.app().agentSettings().settingsDisableAuth) {
    return;
  }
  lookupAuthorizedKeyId(ctx);
}

void requireRootKey(const http::web::HandlerContext& ctx) {
  if (ctx.app().agentSettings().settingsDisableAuth) {
    return;
  }
  db::AuthorizedKeyId id = lookupAuthorizedKeyId(ctx);
  auto row = ctx.app().agentDbPool().run(
      [id](db::Connection& connection) { return db::getAuthorizedKey(connection, id); });
  if (!row) {
    unauthorized(ctx);
  }
  if (!row->authorizedKeyRoot) {
    forbidden(ctx);
  }
}

void applyGuard(http::web::Guard guard, const http::web::HandlerContext& ctx) {
  switch (guard) {
    case http::web::Guard::None:
      return;
    case http::web::Guard::OwnerKey:
      return requireAuthorizedKey(ctx);
    case http::web::Guard::RootKey:
      return requireRootKey(ctx);
  }
}

}  // namespace agent::auth
