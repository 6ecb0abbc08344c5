#include "web/respond_qb_error.hpp"

namespace agent::web {

void respondWithQbError(const HandlerContext& ctx, const domain::QbError& e) {
  domain::ErrorResponse r = domain::qbErrorResponse(e);
  ctx.finishWith(r.status.code, r.contentType, std::move(r.body));
}

}  // namespace agent::web
