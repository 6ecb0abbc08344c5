#pragma once
// The HTTPS server: Boost.Asio/Beast, one port that tells TLS from plain HTTP (plain HTTP gets the
// fixed 426 answer), TLS 1.2 and 1.3 only, HTTP/1.1 keep-alive with a 30-second idle time-out.
// I/O threads parse and frame; a request runs the request path (request_path.hpp) on a worker
// pool, so a slow handler never stalls another connection, unless the path answers it without
// blocking (RequestPath::answersInline): then it runs on the I/O thread, without the hand-over.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/constants.hpp"
#include "config/settings.hpp"
#include "http/dispatch.hpp"
#include "http/request_path.hpp"

namespace agent::context {
class AgentCtx;
}

namespace agent::http {

// Sent whole to a client that speaks plain HTTP to the TLS port, before the connection is closed.
inline constexpr std::string_view kPlainHttpRefusal =
    "HTTP/1.1 426 Upgrade Required        \r\n"
    "Upgrade: TLS/1.0, HTTP/1.1        \r\n"
    "Connection: Upgrade        \r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "This server only accepts secure HTTPS connections.";

struct ServerOptions {
  config::ListenHost host;
  std::uint16_t port = 3000;  // 0: any free port (see onListening)
  std::filesystem::path certFile{std::filesystem::path(config::kSslDir) / config::kSslCertName};
  std::filesystem::path keyFile{std::filesystem::path(config::kSslDir) / config::kSslKeyName};
  std::filesystem::path sessionKeyFile{kDefaultSessionKeyFile};
  std::chrono::milliseconds idleTimeout{30000};
  unsigned ioThreads = 0;      // 0: one per processor core
  unsigned workerThreads = 0;  // 0: at least 8, two per processor core
  HandlerTable handlers;
  RequestPathOptions requestPath;
  // Protocols offered by ALPN, in order of preference: "h2" is served by the HTTP/2 session
  // (http/h2/), anything else (or no ALPN) as HTTP/1.1.
  std::vector<std::string> alpnProtocols{"h2", "http/1.1"};
  // Called from the server's thread once the port is bound and listening, with the bound port.
  std::function<void(std::uint16_t)> onListening;
};

// The options the agent runs with, from its settings: host, port, detailed-logging and
// ip-from-header. Handlers and the bearer-token check are left for the caller to fill.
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
