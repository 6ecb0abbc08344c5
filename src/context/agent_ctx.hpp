#pragma once
// The one application context of the agent: built once at start-up and handed to the server, every
// handler and the daemons. Apart from its two cells, its update box and the pool's own state it
// never changes after it is built, so concurrent readers need no lock.
#include <memory>

#include "config/settings.hpp"
#include "context/cells.hpp"
#include "db/pool.hpp"
#include "domain/version.hpp"
#include "http/vault_key.hpp"
#include "sys/logger.hpp"

namespace agent::context {

// What the web-server cell holds: a handle on the web server with which to stop it (the server
// itself runs on the thread that called startWebServer). stop() is cooperative and synchronous:
// when it returns the listening port is free and the web server's threads have ended. Stopping a
// web server that already ended does nothing.
class WebServerHandle {
 public:
  virtual ~WebServerHandle() = default;
  virtual void stop() = 0;
};

// The agent's own web server as the start-up and the self-update drive it: the wiring implements
// it over startWebServer, stopWebServer and the web-server cell.
class WebServerControl {
 public:
  virtual ~WebServerControl() = default;
  // Starts the web server, with its handlers and bearer-token check, on a thread of its own and
  // returns at once. The web server records itself in the web-server cell; a failure that ends it
  // is written to standard error and ends only that thread.
  virtual void start() = 0;
  // Stops the web server named in the web-server cell (see WebServerHandle::stop) and empties it.
  virtual void stop() = 0;
};

class AgentCtx {
 public:
  // The members in order; the two cells start empty and the box starts empty. `standardError`
  // defaults to `logger`.
  AgentCtx(config::AppSettings settings, std::shared_ptr<db::Pool> dbPool,
           std::shared_ptr<Logger> logger, http::VaultKey authKeySlot = http::newVaultKey(),
           std::shared_ptr<Logger> standardError = nullptr);
  AgentCtx(const AgentCtx&) = delete;
  AgentCtx& operator=(const AgentCtx&) = delete;

  const config::AppSettings& agentSettings() const { return settings_; }
  db::Pool& agentDbPool() const { return *dbPool_; }
  Logger& agentLogger() const { return *logger_; }
  // Where a failure that ends a part of the agent (the web server's thread) is written as it is,
  // with writeLine: standard error in the agent.
  Logger& agentStandardError() const { return *standardError_; }
  Cell<std::shared_ptr<WebServerHandle>>& agentWebServerThread() { return webServer_; }
  OneSlotBox<domain::AppVersionSpecification>& agentUpdateBox() { return updateBox_; }
  http::VaultKey agentAuthKeySlot() const { return authKeySlot_; }

 private:
  config::AppSettings settings_;
  std::shared_ptr<db::Pool> dbPool_;
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<Logger> standardError_;
  Cell<std::shared_ptr<WebServerHandle>> webServer_;
  OneSlotBox<domain::AppVersionSpecification> updateBox_;
  http::VaultKey authKeySlot_;
};

// Replaces the web-server cell's value with `server`.
void setWebServerThread(std::shared_ptr<WebServerHandle> server, AgentCtx& ctx);

}  // namespace agent::context
