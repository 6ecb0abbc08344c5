#include "daemon/web_server.hpp"

#include <iostream>
#include <thread>

#include "context/agent_ctx.hpp"
#include "server/https_server.hpp"

namespace agent::daemon {

namespace {

// The web server: the transport's listener over the pipeline, stopped through the handle the
// context's web-server cell holds.
class WebServer final : public context::WebServerHandle {
 public:
  WebServer(server::ServerOptions options, std::unique_ptr<web::Pipeline> pipeline)
      : listener_(std::move(options), std::move(pipeline)) {}
  void run() { listener_.run(); }
  void stop() override { listener_.stop(); }

 private:
  server::HttpsServer listener_;
};

}  // namespace

WebServerOptions serverSettings(const context::AgentCtx& ctx) {
  const auto& s = ctx.agentSettings();
  WebServerOptions o;
  o.transport.host = s.settingsHost;
  o.transport.port = s.settingsPort;
  o.pipeline.detailedLogging = s.settingsDetailedLogging;
  o.pipeline.ipFromHeader = s.settingsIpFromHeader;
  o.pipeline.ownerSlot = ctx.agentAuthKeySlot();
  return o;
}

void startWebServer(context::AgentCtx& ctx, WebServerOptions options) {
  try {
    web::SessionBackend sessions(web::loadOrCreateSessionKey(options.sessionKeyFile));
    auto pipeline =
        std::make_unique<web::Pipeline>(ctx, ctx.agentLogger(), std::move(options.handlers),
                                        std::move(sessions), std::move(options.pipeline));
    ctx.agentLogger().writeLine("Launching Web Server on port " +
                                std::to_string(options.transport.port) + "\n");
    auto server = std::make_shared<WebServer>(std::move(options.transport), std::move(pipeline));
    setWebServerThread(server, ctx);
    server->run();
  } catch (const std::exception& e) {
    ctx.agentStandardError().writeLine(std::string("agent: web server: ") + e.what() + "\n");
    throw;
  }
}

void stopWebServer(context::AgentCtx& ctx) {
  auto server = ctx.agentWebServerThread().load();
  if (!server) {
    return;
  }
  server->stop();
  ctx.agentWebServerThread().store(nullptr);
}

}  // namespace agent::daemon
