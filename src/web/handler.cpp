#include "web/handler.hpp"

#include <utility>

namespace agent::web {

void HandlerContext::finishWith(unsigned status, std::string_view contentType,
                                std::string body) const {
  http::Response r;
  r.status = status;
  r.headers.set("Content-Type", contentType);
  r.body = std::move(body);
  throw EarlyResponse{std::move(r)};
}

void HandlerContext::invalidArguments(std::vector<std::string> errors) const {
  throw InvalidArguments{std::move(errors)};
}

}  // namespace agent::web
