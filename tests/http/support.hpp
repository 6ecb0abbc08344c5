#pragma once
// A small application context for tests of the HTTP layer: default settings, a pool on an SQLite
// file in a temporary folder and a logger that records its lines.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "core/agent_ctx.hpp"
#include "core/handler_table.hpp"
#include "db/pool.hpp"
#include "http/server.hpp"
#include "support/temp_dir.hpp"
#include "sys/logger.hpp"

namespace agent::http::testing {

using agent::testing::TempDir;

class RecordingLogger final : public Logger {
 public:
  struct Line {
    LogLevel level;
    std::string source;
    std::string message;
  };
  void log(const LogLevel& level, std::string_view source, std::string_view message,
           const std::source_location*) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({level, std::string(source), std::string(message)});
  }
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) {
      out += l.source + ": " + l.message + "\n";
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

struct TestApp {
  TempDir dir;
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::unique_ptr<core::AgentCtx> ctx;

  explicit TestApp(config::AppSettings settings = {}) {
    auto pool = std::make_shared<db::Pool>((dir.path() / "test.sqlite3").string(), 2);
    ctx = std::make_unique<core::AgentCtx>(std::move(settings), pool, logger);
  }

  // A server on 127.0.0.1, any free port, with the agent's handler table, the given certificate
  // and key, and its session key under this app's folder "config".
  ServerOptions loopbackServerOptions(const std::filesystem::path& cert,
                                      const std::filesystem::path& key,
                                      unsigned workerThreads) const {
    ServerOptions o;
    o.host = config::listenHostFromText("127.0.0.1");
    o.port = 0;
    o.certFile = cert;
    o.keyFile = key;
    o.sessionKeyFile = dir.path() / "config" / "client_session_key.aes";
    o.ioThreads = 1;
    o.workerThreads = workerThreads;
    o.handlers = core::agentHandlerTable();
    return o;
  }
};

}  // namespace agent::http::testing
