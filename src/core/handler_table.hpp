#pragma once
// The agent's server as it runs: the 13 route/method entries bound to their handlers, the
// bearer-token check in its place in the chain, and the settings' server options.
#include "core/agent_ctx.hpp"
#include "http/dispatch.hpp"
#include "http/server.hpp"

namespace agent::core {

// Every route and method bound to its handler; an entry whose handler does not exist yet answers
// 501.
http::HandlerTable agentHandlerTable();

// serverSettings() of the context with the handler table and the bearer-token check.
http::ServerOptions agentServerOptions(AgentCtx& ctx);

// The agent's HTTPS server on the calling thread until it is stopped (http::startWebServer with
// agentServerOptions).
void startWebServer(AgentCtx& ctx);
// http::stopWebServer.
void stopWebServer(AgentCtx& ctx);

}  // namespace agent::core
