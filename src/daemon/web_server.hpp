#pragma once
// The agent's web server as the rest of the agent starts and stops it: one port that tells TLS
// from plain HTTP (plain HTTP gets the fixed 426 answer), TLS 1.2 and 1.3 only, HTTP/1.1 keep-alive
// and HTTP/2, a 30-second idle time-out. I/O threads parse and frame; a request's work runs on the
// work lanes (lanes/), so a slow handler never stalls another connection, unless the pipeline
// answers it without blocking (an Inline plan, Pipeline::plan): then it runs on the I/O thread.
// This file is the wiring of the transport (server/) and the framework to the application
// context.
#include <filesystem>

#include "server/server_options.hpp"
#include "web/cookie_session.hpp"
#include "web/dispatch.hpp"
#include "web/pipeline.hpp"

namespace agent::context {
class AgentCtx;
}

namespace agent::daemon {

// The whole web server: its transport, where its session key lives, its handlers and its pipeline.
struct WebServerOptions {
  server::ServerOptions transport;
  std::filesystem::path sessionKeyFile{web::kDefaultSessionKeyFile};
  web::HandlerTable handlers;
  web::PipelineOptions pipeline;
};

// The options the agent runs with, from its settings: host, port, detailed-logging and
// ip-from-header, and the vault slot of the owner's key. Handlers and the bearer-token check are
// left for the caller to fill.
WebServerOptions serverSettings(const context::AgentCtx& ctx);

// Runs the web server until it is stopped: builds the pipeline (reading or creating the session
// key file: a failure is raised before anything else), writes the launch line "Launching Web
// Server on port <port>" to standard output, records the web server in the context's web-server
// cell, binds and serves. Returns normally after stopWebServer; raises the failure that ended the
// server (port in use, unreadable certificate or key), after writing it to standard error,
// otherwise.
void startWebServer(context::AgentCtx& ctx, WebServerOptions options);

// Stops the web server named in the context's web-server cell and empties the cell; nothing when it
// is empty. Cooperative and synchronous: the listening socket and every connection are closed and
// the server's threads have ended when it returns (a handler still running is waited for). Must not
// be called from a request handler of the server it stops.
void stopWebServer(context::AgentCtx& ctx);

}  // namespace agent::daemon
