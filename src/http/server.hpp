#pragma once
// The agent's HTTPS server as the rest of the agent starts and stops it: one port that tells TLS
// from plain HTTP (plain HTTP gets the fixed 426 answer), TLS 1.2 and 1.3 only, HTTP/1.1 keep-alive
// and HTTP/2, a 30-second idle time-out. I/O threads parse and frame; a request's work runs on the
// work lanes (work_lanes.hpp), so a slow handler never stalls another connection, unless the path
// answers it without blocking (RequestPath::answersInline): then it runs on the I/O thread.
// This file is the wiring to the application context; the pieces are tls_context,
// http1_connection, h2/ and listener.
#include "http/http1_connection.hpp"
#include "http/server_options.hpp"

namespace agent::context {
class AgentCtx;
}

namespace agent::http {

// The options the agent runs with, from its settings: host, port, detailed-logging and
// ip-from-header, and the vault slot of the owner's key. Handlers and the bearer-token check are
// left for the caller to fill.
ServerOptions serverSettings(const context::AgentCtx& ctx);

// Runs the server until it is stopped: builds the request path (reading or creating the session
// key file: a failure is raised before anything else), writes the launch line "Launching Web
// Server on port <port>" to standard output, records the server in the context's web-server cell,
// binds and serves. Returns normally after stopWebServer; raises the failure that ended the server
// (port in use, unreadable certificate or key), after writing it to standard error, otherwise.
void startWebServer(context::AgentCtx& ctx, ServerOptions options);

// Stops the server named in the context's web-server cell and empties the cell; nothing when it is
// empty. Cooperative and synchronous: the listening socket and every connection are closed and the
// server's threads have ended when it returns (a handler still running is waited for). Must not be
// called from a request handler of the server it stops.
void stopWebServer(context::AgentCtx& ctx);

}  // namespace agent::http
