#pragma once
// The agent's server as it runs: the handler objects built once over the services, the rows
// of the route table bound to them, the bearer-token check in its place in the chain, and the
// settings' server options.
#include <string>

#include "apps/handlers.hpp"
#include "auth/register_handler.hpp"
#include "context/agent_ctx.hpp"
#include "daemon/web_server.hpp"
#include "web/dispatch.hpp"

namespace agent::daemon {

// The handlers that hold state or services. `env`'s services outlive the object; the table it
// binds refers to it, so it outlives every server that runs that table.
class AgentHandlers {
 public:
  AgentHandlers(apps::AppsEnv env, std::string productKeyPath);
  AgentHandlers(const AgentHandlers&) = delete;
  AgentHandlers& operator=(const AgentHandlers&) = delete;

  // Every row of the route table bound to its handler; a row whose handler does not exist yet
  // answers 501.
  web::HandlerTable table();

 private:
  apps::AppsEnv env_;
  apps::AppHandlers apps_;
  auth::Registrar registrar_;
};

// serverSettings() of the context with the handler table and the bearer-token check on `clock`.
daemon::WebServerOptions agentServerOptions(context::AgentCtx& ctx, AgentHandlers& handlers,
                                            const sys::Clock& clock);

// How the start-up and the self-update start and stop the agent's web server: each start runs
// daemon::startWebServer with agentServerOptions on a detached thread of its own.
class AgentWebServerControl final : public context::WebServerControl {
 public:
  AgentWebServerControl(context::AgentCtx& ctx, AgentHandlers& handlers, const sys::Clock& clock)
      : ctx_(ctx), handlers_(handlers), clock_(clock) {}

  void start() override;
  void stop() override;

 private:
  context::AgentCtx& ctx_;
  AgentHandlers& handlers_;
  const sys::Clock& clock_;
};

}  // namespace agent::daemon
