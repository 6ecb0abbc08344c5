#include "core/handler_table.hpp"

#include "auth/bearer.hpp"
#include "device/version_handler.hpp"

namespace agent::core {

http::HandlerTable makeHandlerTable() {
  http::HandlerTable t;
  t.getVersionR = device::getVersionR;
  // One line per handler, as each one exists:
  // t.getServerR, t.getInstalledAppsR, t.postStartServerAppR, t.postStopServerAppR,
  // t.getAppConfigR, t.patchAppConfigR, t.postInstallNewAppR, t.getAvailableAppsR,
  // t.getAvailableAppByIdR, t.postUpdateAgentR, t.postRegisterR, t.getTorAddressR.
  return t;
}

http::ServerOptions agentServerOptions(AgentCtx& ctx) {
  http::ServerOptions o = http::serverSettings(ctx);
  o.handlers = makeHandlerTable();
  o.requestPath.bearerCheck = auth::bearerAuthMiddleware();
  return o;
}

void startWebServer(AgentCtx& ctx) { http::startWebServer(ctx, agentServerOptions(ctx)); }

void stopWebServer(AgentCtx& ctx) { http::stopWebServer(ctx); }

}  // namespace agent::core
