#include "http/server.hpp"

#include <iostream>
#include <thread>

#include "context/agent_ctx.hpp"
#include "http/listener.hpp"

namespace agent::http {

namespace {

// The listener as the context's web-server cell holds it.
class WebServer final : public context::WebServerThread {
 public:
  WebServer(ServerOptions options, std::unique_ptr<RequestPath> path)
      : listener_(std::move(options), std::move(path)) {}
  void run() { listener_.run(); }
  void stop() override { listener_.stop(); }

 private:
  Listener listener_;
};

}  // namespace

ServerOptions serverSettings(const context::AgentCtx& ctx) {
  const auto& s = ctx.agentSettings();
  ServerOptions o;
  o.host = s.settingsHost;
  o.port = s.settingsPort;
  o.requestPath.detailedLogging = s.settingsDetailedLogging;
  o.requestPath.ipFromHeader = s.settingsIpFromHeader;
  o.requestPath.ownerSlot = ctx.agentAuthKeySlot();
  return o;
}

void startWebServer(context::AgentCtx& ctx, ServerOptions options) {
  try {
    SessionBackend sessions(loadOrCreateSessionKey(options.sessionKeyFile));
    // The handlers and path options are copied out here, and the port is read below, before
    // options is moved into the server.
    auto path = std::make_unique<RequestPath>(ctx, ctx.agentLogger(), options.handlers,
                                              std::move(sessions), options.requestPath);
    ctx.agentLogger().writeLine("Launching Web Server on port " + std::to_string(options.port) +
                                "\n");
    auto server = std::make_shared<WebServer>(std::move(options), std::move(path));
    // Stored before run() blocks; otherwise stopWebServer would find an empty cell while the
    // server is running.
    setWebServerThread(server, ctx);
    server->run();
  } catch (const std::exception& e) {
    std::cerr << "agent: web server: " << e.what() << std::endl;
    throw;
  }
}

void stopWebServer(context::AgentCtx& ctx) {
  // The local pointer is used for the whole stop, and the cell is emptied only after stop() has
  // returned.
  auto server = ctx.agentWebServerThread().load();
  if (!server) {
    return;
  }
  server->stop();
  ctx.agentWebServerThread().store(nullptr);
}

}  // namespace agent::http
