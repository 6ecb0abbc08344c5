#include "daemon/handler_table.hpp"

#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include "auth/bearer.hpp"
#include "device/status_handler.hpp"
#include "device/tor.hpp"
#include "device/update_handler.hpp"
#include "device/version_handler.hpp"

namespace agent::daemon {

AgentHandlers::AgentHandlers(apps::AppsEnv env, std::string productKeyPath)
    : env_(env), apps_(env), registrar_(std::move(productKeyPath), env.clock) {}

http::web::HandlerTable AgentHandlers::table() {
  using std::placeholders::_1;
  using std::placeholders::_2;
  apps::AppHandlers& a = apps_;
  apps::RegistryClient& registry = env_.registry;
  http::web::HandlerTable t;
  t.getVersionR = device::getVersionR;
  t.getInstalledAppsR = std::bind(&apps::AppHandlers::getInstalledAppsR, &a, _1);
  t.postStartServerAppR = std::bind(&apps::AppHandlers::postStartServerAppR, &a, _1, _2);
  t.postStopServerAppR = std::bind(&apps::AppHandlers::postStopServerAppR, &a, _1, _2);
  t.getAppConfigR = std::bind(&apps::AppHandlers::getAppConfigR, &a, _1, _2);
  t.patchAppConfigR = std::bind(&apps::AppHandlers::patchAppConfigR, &a, _1, _2);
  t.postInstallNewAppR = std::bind(&apps::AppHandlers::postInstallNewAppR, &a, _1);
  t.getAvailableAppsR = std::bind(&apps::AppHandlers::getAvailableAppsR, &a, _1);
  t.getAvailableAppByIdR = std::bind(&apps::AppHandlers::getAvailableAppByIdR, &a, _1, _2);
  t.getServerR = [&registry](const http::web::HandlerContext& c) {
    return device::getServerR(c, registry);
  };
  t.getTorAddressR = device::getTorAddressR;
  t.postUpdateAgentR = device::postUpdateAgentR;
  t.postRegisterR = std::ref(registrar_);
  return t;
}

http::web::WebServerOptions agentServerOptions(context::AgentCtx& ctx, AgentHandlers& handlers,
                                               const sys::Clock& clock) {
  http::web::WebServerOptions o = http::web::serverSettings(ctx);
  o.handlers = handlers.table();
  o.pipeline.bearerCheck = auth::bearerAuthMiddleware(clock);
  // getVersionR only renders a constant.
  o.pipeline.inlineRoutes = {http::web::RouteKind::VersionR};
  // Only the database, a local file or the update box: never behind a tool run or a registry
  // fetch. Every other route runs tools or fetches from the registry.
  o.pipeline.quickRoutes = {http::web::RouteKind::RegisterR, http::web::RouteKind::TorAddressR,
                            http::web::RouteKind::UpdateAgentR};
  if (!ctx.agentSettings().settingsDisableAuth) {
    // Each of these handlers starts with a key guard: without a token it refuses at once.
    o.pipeline.guardedRoutes = {
        http::web::RouteKind::ServerR,         http::web::RouteKind::InstalledAppsR,
        http::web::RouteKind::StartServerAppR, http::web::RouteKind::StopServerAppR,
        http::web::RouteKind::AppConfigR,      http::web::RouteKind::InstallNewAppR,
        http::web::RouteKind::AvailableAppsR,  http::web::RouteKind::UpdateAgentR};
  }
  return o;
}

void AgentWebServer::start() {
  std::thread([this] {
    try {
      http::web::startWebServer(ctx_, agentServerOptions(ctx_, handlers_, clock_));
    } catch (const std::exception&) {
      // startWebServer has written the failure to standard error; only this thread ends.
    }
  }).detach();
}

void AgentWebServer::stop() { http::web::stopWebServer(ctx_); }

}  // namespace agent::daemon
