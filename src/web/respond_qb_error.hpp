#pragma once
// Answering a request with an agent error.
#include "domain/error.hpp"
#include "domain/result.hpp"
#include "web/handler.hpp"

namespace agent::web {

// Ends the running handler: the error's status (domain::errorStatus) with the JSON error body
// and the content type "application/json; charset=utf-8". A 304 answer goes without a body.
// Nothing after the call runs; no log line, no other header.
[[noreturn]] void respondWithQbError(const HandlerContext& ctx, const domain::QbError& e);

// The value of a successful action; an error ends the handler through respondWithQbError.
template <class T>
T orRespondWithQbError(const HandlerContext& ctx, domain::Result<T, domain::QbError> r) {
  if (!r) {
    respondWithQbError(ctx, r.error());
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(r).value();
  }
}

}  // namespace agent::web
