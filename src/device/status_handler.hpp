#pragma once
// GET /v0: the owner's status view of the device.
#include <functional>
#include <string>

#include "apps/registry.hpp"
#include "domain/error.hpp"
#include "domain/json_write.hpp"
#include "domain/result.hpp"
#include "domain/status.hpp"
#include "domain/version.hpp"
#include "web/handler.hpp"

namespace agent::device {

struct ServerRes {
  domain::AppStatus serverStatus = domain::AppStatus::Running;
  domain::AppVersion serverVersionInstalled;
  domain::AppVersion serverVersionLatest;
  domain::JsonValue serverSpecs;
  bool operator==(const ServerRes&) const = default;
};

// The fixed device description {"model":"Mirel 0"}.
domain::JsonValue deviceSpecs();

// {"status":"RUNNING","versionInstalled":..,"versionLatest":..,"specs":..}.
void serverResToJson(domain::JsonWriter& w, const ServerRes& res);

// ServerRes {serverStatus = Running, ..., serverSpecs = Object (fromList [...])}, in parentheses
// above precedence 10.
void showsPrec(int prec, const ServerRes& res, std::string& out);

// Where the latest agent version comes from: the registry, asked on every request.
using LatestAgentVersion = std::function<domain::Result<domain::AppVersion, domain::QbError>()>;

// The handler with its registry call handed in. Without an authenticated owner key (and auth not
// disabled) it answers 401 with an empty body and never asks the registry; a QbError from the
// registry becomes its error answer; anything the registry call throws escapes (500).
http::Response serverStatusAnswer(const web::HandlerContext& ctx, const LatestAgentVersion& latest);

// GET /v0 asking `registry`.
http::Response getServerR(const web::HandlerContext& ctx, apps::RegistryClient& registry);

}  // namespace agent::device
