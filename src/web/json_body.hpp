#pragma once
// The JSON body reader of handlers: the Content-Type must be "application/json" (the header cut at
// its first ";"), the body one JSON value, and the value must satisfy the given reader; any failure
// ends the request with the framework's 400 "Invalid Arguments" answer.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "domain/json_read.hpp"
#include "web/handler.hpp"

namespace agent::web {

// "Non-JSON content type: " with "Nothing" or "Just " and the quoted header value.
std::string nonJsonContentTypeMessage(const std::optional<std::string>& contentType);

// The body as one JSON value, or the failure message (content type, then syntax or a nesting
// deeper than domain::kMaxJsonDepth).
domain::Result<nlohmann::json, std::string> parseJsonBody(const http::Request& request);

// The body as one JSON value; ends the request with 400 on failure.
nlohmann::json requireJsonBody(const HandlerContext& ctx);

// The body read with `reader` (a domain JSON reader); ends the request with 400 carrying the
// reader's message on failure.
template <class Reader>
auto requireCheckJsonBody(const HandlerContext& ctx, Reader&& reader) {
  nlohmann::json doc = requireJsonBody(ctx);
  auto result = domain::runJsonReader(doc, std::forward<Reader>(reader));
  if (!result) {
    ctx.invalidArguments({result.error().message});
  }
  return std::move(result).value();
}

}  // namespace agent::web
