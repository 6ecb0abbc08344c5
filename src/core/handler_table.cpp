#include "core/handler_table.hpp"

#include "apps/handlers.hpp"
#include "auth/bearer.hpp"
#include "auth/register_handler.hpp"
#include "device/status_handler.hpp"
#include "device/tor.hpp"
#include "device/update_handler.hpp"
#include "device/version_handler.hpp"

namespace agent::core {

http::HandlerTable agentHandlerTable() {
  http::HandlerTable t;
  t.getVersionR = device::getVersionR;
  t.getInstalledAppsR = apps::getInstalledAppsR;
  t.postStartServerAppR = apps::postStartServerAppR;
  t.postStopServerAppR = apps::postStopServerAppR;
  t.getAppConfigR = apps::getAppConfigR;
  t.patchAppConfigR = apps::patchAppConfigR;
  t.postInstallNewAppR = apps::postInstallNewAppR;
  t.getAvailableAppsR = apps::getAvailableAppsR;
  t.getAvailableAppByIdR = apps::getAvailableAppByIdR;
  t.getServerR = device::getServerR;
  t.getTorAddressR = device::getTorAddressR;
  t.postUpdateAgentR = device::postUpdateAgentR;
  t.postRegisterR = auth::postRegisterR;
  return t;
}

http::ServerOptions agentServerOptions(AgentCtx& ctx) {
  http::ServerOptions o = http::serverSettings(ctx);
  o.handlers = agentHandlerTable();
  o.requestPath.bearerCheck = auth::bearerAuthMiddleware();
  // getVersionR only renders a constant.
  o.requestPath.inlineRoutes = {http::RouteKind::VersionR};
  // Only the database, a local file or the update box: never behind a tool run or a registry
  // fetch. Every other route runs tools or fetches from the registry.
  o.requestPath.quickRoutes = {http::RouteKind::RegisterR, http::RouteKind::TorAddressR,
                               http::RouteKind::UpdateAgentR};
  return o;
}

void startWebServer(AgentCtx& ctx) { http::startWebServer(ctx, agentServerOptions(ctx)); }

void stopWebServer(AgentCtx& ctx) { http::stopWebServer(ctx); }

}  // namespace agent::core
