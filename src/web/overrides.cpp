#include "web/overrides.hpp"

#include "http/url.hpp"

namespace agent::web {

void applyAcceptOverride(http::Request& request) {
  if (request.rawQuery.empty()) {
    return;
  }
  if (auto accept = http::queryValue(request.rawQuery, "_accept")) {
    request.headers.set("Accept", *accept);
  }
}

std::string overriddenMethod(std::string_view method, std::string_view rawQuery) {
  if (method == "POST" && !rawQuery.empty()) {
    if (auto overridden = http::queryValue(rawQuery, "_method")) {
      return *overridden;
    }
  }
  return std::string(method);
}

}  // namespace agent::web
