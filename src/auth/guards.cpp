#include "auth/guards.hpp"

#include "context/agent_ctx.hpp"

namespace agent::auth {

void unauthorized(const web::HandlerContext& ctx) {
  ctx.finishWith(401, http::kTextContentType, {});
}

void forbidden(const web::HandlerContext& ctx) { ctx.finishWith(403, http::kTextContentType, {}); }

db::AuthorizedKeyId lookupAuthorizedKeyId(const web::HandlerContext& ctx) {
  auto id = ctx.request().vault.get(ctx.app().agentAuthKeySlot());
  if (!id) {
    unauthorized(ctx);
  }
  return *id;
}

void requireAuthorizedKey(const web::HandlerContext& ctx) {
  if (ctx.app().agentSettings().settingsDisableAuth) {
    return;
  }
  lookupAuthorizedKeyId(ctx);
}

void requireRootKey(const web::HandlerContext& ctx) {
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

void applyGuard(web::Guard guard, const web::HandlerContext& ctx) {
  switch (guard) {
    case web::Guard::None:
      return;
    case web::Guard::OwnerKey:
      return requireAuthorizedKey(ctx);
    case web::Guard::RootKey:
      return requireRootKey(ctx);
  }
}

}  // namespace agent::auth
