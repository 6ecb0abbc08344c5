#include "context/agent_ctx.hpp"

#include <stdexcept>

namespace agent::context {

AgentCtx::AgentCtx(config::AppSettings settings, std::shared_ptr<db::Pool> dbPool,
                   std::shared_ptr<Logger> logger, http::VaultKey authKeySlot,
                   std::shared_ptr<Logger> standardError)
    : settings_(std::move(settings)),
      dbPool_(std::move(dbPool)),
      logger_(std::move(logger)),
      standardError_(standardError ? std::move(standardError) : logger_),
      authKeySlot_(authKeySlot) {
  if (!dbPool_ || !logger_) {
    throw std::invalid_argument("AgentCtx needs a database pool and a logger");
  }
}

void setWebServerThread(std::shared_ptr<WebServerHandle> server, AgentCtx& ctx) {
  ctx.agentWebServerThread().store(std::move(server));
}

}  // namespace agent::context
