#include "daemon/handler_table.hpp"

#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "auth/bearer.hpp"
#include "auth/guards.hpp"
#include "device/status_handler.hpp"
#include "device/tor.hpp"
#include "device/update_handler.hpp"
#include "device/version_handler.hpp"

namespace agent::daemon {

AgentHandlers::AgentHandlers(apps::AppsEnv env, std::string productKeyPath)
    : env_(env), apps_(env), registrar_(std::move(productKeyPath), env.clock) {}

web::HandlerTable AgentHandlers::table() {
  using web::Endpoint;
  using web::HandlerContext;
  apps::AppHandlers* a = &apps_;
  apps::RegistryClient& registry = env_.registry;
  web::HandlerTable t;
  t.bind(Endpoint::GetVersionR, device::getVersionR);
  t.bind(Endpoint::GetServerR,
         [&registry](const HandlerContext& c) { return device::getServerR(c, registry); });
  t.bind(Endpoint::GetInstalledAppsR,
         [a](const HandlerContext& c) { return a->getInstalledAppsR(c); });
  t.bind(Endpoint::PostStartServerAppR, [a](const HandlerContext& c, const std::string& id) {
    return a->postStartServerAppR(c, id);
  });
  t.bind(Endpoint::PostStopServerAppR, [a](const HandlerContext& c, const std::string& id) {
    return a->postStopServerAppR(c, id);
  });
  t.bind(Endpoint::GetAppConfigR,
         [a](const HandlerContext& c, const std::string& id) { return a->getAppConfigR(c, id); });
  t.bind(Endpoint::PatchAppConfigR,
         [a](const HandlerContext& c, const std::string& id) { return a->patchAppConfigR(c, id); });
  t.bind(Endpoint::PostInstallNewAppR,
         [a](const HandlerContext& c) { return a->postInstallNewAppR(c); });
  t.bind(Endpoint::GetAvailableAppsR,
         [a](const HandlerContext& c) { return a->getAvailableAppsR(c); });
  t.bind(Endpoint::GetAvailableAppByIdR, [a](const HandlerContext& c, const std::string& id) {
    return a->getAvailableAppByIdR(c, id);
  });
  t.bind(Endpoint::PostUpdateAgentR, device::postUpdateAgentR);
  t.bind(Endpoint::PostRegisterR, std::ref(registrar_));
  t.bind(Endpoint::GetTorAddressR, device::getTorAddressR);
  return t;
}

daemon::WebServerOptions agentServerOptions(context::AgentCtx& ctx, AgentHandlers& handlers,
                                            const sys::Clock& clock) {
  daemon::WebServerOptions o = daemon::serverSettings(ctx);
  o.handlers = handlers.table();
  o.pipeline.bearerCheck = auth::bearerAuthMiddleware(clock);
  o.pipeline.guards = auth::applyGuard;
  // The work kinds and key guards are the route table's; disable-auth lets every request through
  // the guards, so then no refusal is given at once.
  o.pipeline.keyGuards = !ctx.agentSettings().settingsDisableAuth;
  return o;
}

void AgentWebServerControl::start() {
  std::thread([this] {
    try {
      daemon::startWebServer(ctx_, agentServerOptions(ctx_, handlers_, clock_));
    } catch (const std::exception&) {
      // startWebServer has written the failure to standard error; only this thread ends.
    }
  }).detach();
}

void AgentWebServerControl::stop() { daemon::stopWebServer(ctx_); }

}  // namespace agent::daemon
