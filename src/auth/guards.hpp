#pragma once
// The key guards with which the framework refuses requests that no registered owner key signed,
// before the handler of a guarded row runs (applyGuard, handed to the pipeline). The bearer-token
// check only leaves the signing key's row id in the request's vault. With the setting disable-auth
// true the require... guards let every request through. Refusals are empty 401 / 403 answers
// (thrown as web::EarlyResponse, so nothing after the call runs); they are not agent errors
// and are not logged.
#include "db/authorized_key.hpp"
#include "web/dispatch.hpp"
#include "web/handler.hpp"

namespace agent::auth {

// 401 with an empty body.
[[noreturn]] void unauthorized(const web::HandlerContext& ctx);
// 403 with an empty body.
[[noreturn]] void forbidden(const web::HandlerContext& ctx);

// The key id in the request's vault; 401 when there is none. Ignores disable-auth.
db::AuthorizedKeyId lookupAuthorizedKeyId(const web::HandlerContext& ctx);

// Passes when disable-auth is true or the request carries a key id (its row is not read);
// otherwise 401.
void requireAuthorizedKey(const web::HandlerContext& ctx);

// Passes when disable-auth is true (without touching the database) or when the request's key id
// names a row whose root flag is true. 401 when there is no key id or no such row any more, 403
// when the row is not the root key. A database failure propagates.
void requireRootKey(const web::HandlerContext& ctx);

// The guard of a route table row: requireAuthorizedKey for OwnerKey, requireRootKey for RootKey.
void applyGuard(web::Guard guard, const web::HandlerContext& ctx);

}  // namespace agent::auth
