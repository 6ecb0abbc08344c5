/*
 * Holds the shared context of the agent, built from settings, a pool and a logger, and hands out
 * value-store keys from a counter.
 */
#include "core/agent_ctx.hpp"

#include <atomic>
#include <stdexcept>

namespace agent::core {

http::VaultKey newVaultKey() {
  // The atomic step keeps two threads from drawing the same id; the first calls give 1, 2, 3.
  static std::atomic<std::uint64_t> next{1};
  return http::VaultKey{next.fetch_add(1)};
}

AgentCtx::AgentCtx(config::AppSettings settings, std::shared_ptr<db::Pool> dbPool,
                   std::shared_ptr<Logger> logger, http::VaultKey authKeySlot)
    : settings_(std::move(settings)),
      dbPool_(std::move(dbPool)),
      logger_(std::move(logger)),
      authKeySlot_(authKeySlot) {
  // Tests the members, since the parameters were moved from above.
  if (!dbPool_ || !logger_) {
    throw std::invalid_argument("AgentCtx needs a database pool and a logger");
  }
}

void setWebServerThread(std::shared_ptr<WebServerThread> server, AgentCtx& ctx) {
  ctx.agentWebServerThread().store(std::move(server));
}

}  // namespace agent::core
