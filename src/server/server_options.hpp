#pragma once
// How the transport is set up: where it listens, its certificate, its threads and bounds.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/constants.hpp"
#include "config/settings.hpp"
#include "server/byte_budgets.hpp"

namespace agent::server {

struct ServerOptions {
  config::ListenHost host;
  std::uint16_t port = 3000;  // 0: any free port (see onListening)
  std::filesystem::path certFile{std::filesystem::path(config::kSslDir) / config::kSslCertName};
  std::filesystem::path keyFile{std::filesystem::path(config::kSslDir) / config::kSslKeyName};
  std::chrono::milliseconds idleTimeout{30000};
  unsigned ioThreads = 0;      // 0: one per processor core
  unsigned workerThreads = 0;  // the owner's tool workers; 0: at least 8, two per processor core
  // Open connections at most, both of those that have sent something and of those that have not;
  // 0: connectionCap() and silentConnectionCap() of the descriptor limit.
  std::size_t maxConnections = 0;
  std::size_t maxHeldBodyBytes = kMaxHeldBodyBytes;
  // Protocols offered by ALPN, in order of preference: "h2" is served by the HTTP/2 session
  // (server/h2/), anything else (or no ALPN) as HTTP/1.1.
  std::vector<std::string> alpnProtocols{"h2", "http/1.1"};
  // Called from the server's thread once the port is bound and listening, with the bound port.
  std::function<void(std::uint16_t)> onListening;
};

}  // namespace agent::server
