#include "context/agent_ctx.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/eventually.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "web/web_server.hpp"

namespace agent::context {
namespace {

using namespace std::chrono_literals;
using domain::AppVersion;
using domain::AppVersionSpecification;
using domain::SemverRequestModifier;

// A context on an SQLite file in a temporary folder, with a recording logger.
struct TestCtx {
  agent::testing::TempDir dir;
  std::unique_ptr<AgentCtx> ctx = std::make_unique<AgentCtx>(
      config::AppSettings{}, std::make_shared<db::Pool>((dir.path() / "test.sqlite3").string(), 2),
      std::make_shared<agent::testing::RecordingLogger>());
};

AppVersionSpecification spec(std::uint16_t minor) {
  return {SemverRequestModifier::SVMinPatch, AppVersion{0, minor, 0}};
}

TEST(OneSlotBoxTest, TryPutFailsWhileFullAndKeepsTheFirstRequest) {
  OneSlotBox<AppVersionSpecification> box;
  EXPECT_TRUE(box.empty());
  EXPECT_TRUE(box.tryPut(spec(1)));
  EXPECT_FALSE(box.tryPut(spec(2)));
  EXPECT_EQ(box.take(), spec(1));
  EXPECT_TRUE(box.empty());
  EXPECT_EQ(box.tryTake(), std::nullopt);
}

TEST(OneSlotBoxTest, PutToABlockedTakerHandsOverAndLeavesTheBoxEmpty) {
  OneSlotBox<int> box;
  auto taken = std::async(std::launch::async, [&] { return box.take(); });
  ASSERT_TRUE(agent::testing::eventually([&] { return box.waitingTakersForTest() == 1; }));
  EXPECT_TRUE(box.tryPut(1));
  // The value went straight to the waiting taker: the box is empty again at once.
  EXPECT_TRUE(box.tryPut(2));
  EXPECT_EQ(taken.get(), 1);
  EXPECT_EQ(box.take(), 2);
}

TEST(OneSlotBoxTest, BlockingPutWaitsForRoom) {
  OneSlotBox<int> box;
  box.put(1);
  auto putter = std::async(std::launch::async, [&] { box.put(2); });
  EXPECT_EQ(putter.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(box.take(), 1);
  putter.get();
  EXPECT_EQ(box.take(), 2);
}

TEST(AgentCtxTest, MembersStartEmptyAndSlotKeysAreUnique) {
  TestCtx a;
  TestCtx b;
  EXPECT_FALSE(a.ctx->agentWebServerThread().load());
  EXPECT_TRUE(a.ctx->agentUpdateBox().empty());
  EXPECT_NE(a.ctx->agentAuthKeySlot().id, b.ctx->agentAuthKeySlot().id);
  // Stopping when no server was recorded does nothing.
  http::web::stopWebServer(*a.ctx);
  EXPECT_FALSE(a.ctx->agentWebServerThread().load());
}

}  // namespace
}  // namespace agent::context
