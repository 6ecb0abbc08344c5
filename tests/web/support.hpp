#pragma once
// A small application context for tests of the HTTP layer: default settings, a pool on an SQLite
// file in a temporary folder and a logger that records its lines.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/product_key.hpp"
#include "config/settings.hpp"
#include "context/agent_ctx.hpp"
#include "daemon/handler_table.hpp"
#include "daemon/web_server.hpp"
#include "db/pool.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "sys/clock.hpp"
#include "sys/logger.hpp"
#include "sys/process.hpp"

namespace agent::testing {

using agent::testing::TempDir;

using agent::testing::RecordingLogger;

struct TestApp {
  TempDir dir;
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::unique_ptr<context::AgentCtx> ctx;
  // The agent's handlers over real services, as the agent builds them.
  sys::PosixProcessRunner runner;
  sys::SystemClock clock;
  outbound::HttpsClient https;
  apps::HttpsRegistryClient registry{https, runner};
  daemon::AgentHandlers handlers{apps::AppsEnv{runner, registry, clock}, auth::productKeyPath()};

  explicit TestApp(config::AppSettings settings = {}) {
    auto pool = std::make_shared<db::Pool>((dir.path() / "test.sqlite3").string(), 2);
    ctx = std::make_unique<context::AgentCtx>(std::move(settings), pool, logger);
  }

  // A server on 127.0.0.1, any free port, with the agent's handler table, the given certificate
  // and key, and its session key under this app's folder "config".
  daemon::WebServerOptions loopbackServerOptions(const std::filesystem::path& cert,
                                                 const std::filesystem::path& key,
                                                 unsigned workerThreads) {
    daemon::WebServerOptions o;
    o.transport.host = config::listenHostFromText("127.0.0.1");
    o.transport.port = 0;
    o.transport.certFile = cert;
    o.transport.keyFile = key;
    o.sessionKeyFile = dir.path() / "config" / "client_session_key.aes";
    o.transport.ioThreads = 1;
    o.transport.workerThreads = workerThreads;
    o.handlers = handlers.table();
    return o;
  }
};

}  // namespace agent::testing
