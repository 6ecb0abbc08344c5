#pragma once
// The handlers of the app routes: the installed apps with their start, stop and configuration,
// the registry's catalogue, and installation.
//
// Failures that are not agent errors (a tool that cannot be started, a failed list command, a
// registry transport failure) leave the handlers as exceptions and become a 500 in the web layer.
#include <string>
#include <string_view>

#include "apps/registry.hpp"
#include "sys/clock.hpp"
#include "sys/process.hpp"
#include "web/handler.hpp"

namespace agent::apps {

// What the app handlers use of the outside world; the services outlive the handlers.
struct AppsEnv {
  sys::ProcessRunner& runner;
  RegistryClient& registry;
  const sys::Clock& clock;
};

// The app id as it may appear in a log line: control characters written as \n, \r, \t or \xHH,
// so that an id cannot start a line of its own.
std::string logSafeAppId(std::string_view appId);

// Whether an id may be handed to the tool's command line as an app id: not empty, not beginning
// with "-" (it would read as an option), no "/" and no control character.
bool isPlausibleAppId(std::string_view appId);

class AppHandlers {
 public:
  explicit AppHandlers(AppsEnv env) : env_(env) {}

  // GET /v0/apps/installed
  http::Response getInstalledAppsR(const web::HandlerContext& ctx);
  // POST /v0/apps/installed/{id}/start
  http::Response postStartServerAppR(const web::HandlerContext& ctx, const std::string& appId);
  // POST /v0/apps/installed/{id}/stop
  http::Response postStopServerAppR(const web::HandlerContext& ctx, const std::string& appId);
  // GET /v0/apps/installed/{id}/config
  http::Response getAppConfigR(const web::HandlerContext& ctx, const std::string& appId);
  // PATCH /v0/apps/installed/{id}/config
  http::Response patchAppConfigR(const web::HandlerContext& ctx, const std::string& appId);
  // POST /v0/apps/install
  http::Response postInstallNewAppR(const web::HandlerContext& ctx);
  // GET /v0/apps/available
  http::Response getAvailableAppsR(const web::HandlerContext& ctx);
  // GET /v0/apps/available/{id}
  http::Response getAvailableAppByIdR(const web::HandlerContext& ctx, const std::string& appId);

 private:
  AppsEnv env_;
};

}  // namespace agent::apps
