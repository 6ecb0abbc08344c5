#pragma once
// GET /version: the running agent's version, to anyone.
#include <string>

#include "domain/version.hpp"
#include "web/handler.hpp"

namespace agent::device {

struct AppVersionRes {
  domain::AppVersion unAppVersionRes;
  bool operator==(const AppVersionRes&) const = default;
};

// {"version":"0.0.0"}
std::string appVersionResJson(const AppVersionRes& res);

// Answers the agent's own version; looks at nothing and cannot fail.
http::Response getVersionR(const web::HandlerContext& ctx);

}  // namespace agent::device
