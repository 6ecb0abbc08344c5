#include "context/agent_ctx.hpp"

#include <gtest/gtest.h>

#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"

namespace agent::context {
namespace {

// A context on an SQLite file in a temporary folder, with a recording logger.
struct TestCtx {
  // Declared before ctx because ctx's initializer reads its path. Members are destroyed in
  // reverse, so the context goes before the folder object does.
  agent::testing::TempDir dir;
  std::unique_ptr<AgentCtx> ctx = std::make_unique<AgentCtx>(
      config::AppSettings{}, std::make_shared<db::Pool>((dir.path() / "test.sqlite3").string(), 2),
      std::make_shared<agent::testing::RecordingLogger>());
};

TEST(AgentCtxTest, MembersStartEmptyAndSlotKeysAreUnique) {
  TestCtx a;
  TestCtx b;
  EXPECT_FALSE(a.ctx->agentWebServerThread().load());
  EXPECT_TRUE(a.ctx->agentUpdateBox().empty());
  EXPECT_NE(a.ctx->agentAuthKeySlot().id, b.ctx->agentAuthKeySlot().id);
}

}  // namespace
}  // namespace agent::context
