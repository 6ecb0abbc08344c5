/*
 * Builds the agent's handler table over a fake runner, a counting registry and a fake clock, and
 * checks that the listed routes have a handler. It then calls two handlers directly and looks at
 * the fakes to see which service each one reached.
 */
#include "core/handler_table.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/fake_runner.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"

namespace agent::core {
namespace {

// Counts the questions for the latest agent version.
class CountingRegistry final : public apps::RegistryClient {
 public:
  domain::Result<apps::RegistryRes, std::string> getAvailableApps(
      const config::AppSettings&) override {
    return apps::RegistryRes{};
  }
  domain::Result<domain::AppVersion, domain::QbError> getLatestAgentVersion(
      const config::AppSettings&) override {
    ++latestAsked;
    return domain::AppVersion{0, 1, 0};
  }
  // Throws so that a handler that starts a download here makes the test fail instead of passing
  // unnoticed.
  void downloadAgent(const config::AppSettings&, const domain::AppVersionSpecification&) override {
    throw std::runtime_error("no download here");
  }
  int latestAsked = 0;
};

TEST(AgentHandlers, EveryRouteIsBoundAndTheHandlersUseTheServicesTheyWereGiven) {
  agent::testing::TempDir dir;
  agent::testing::FakeRunner runner;
  CountingRegistry registry;
  sys::FakeClock clock;
  AgentHandlers handlers(apps::AppsEnv{runner, registry, clock}, dir / "product_key");
  http::HandlerTable t = handlers.table();
  for (bool bound : {bool(t.getVersionR), bool(t.getServerR), bool(t.getInstalledAppsR),
                     bool(t.postStartServerAppR), bool(t.postStopServerAppR), bool(t.getAppConfigR),
                     bool(t.patchAppConfigR), bool(t.postInstallNewAppR), bool(t.getAvailableAppsR),
                     bool(t.getAvailableAppByIdR), bool(t.postUpdateAgentR), bool(t.postRegisterR),
                     bool(t.getTorAddressR)}) {
    EXPECT_TRUE(bound);
  }

  config::AppSettings settings;
  // The request below is empty and carries no signature, so authorization is switched off before
  // the context is built from these settings.
  settings.settingsDisableAuth = true;
  auto logger = std::make_shared<agent::testing::RecordingLogger>();
  context::AgentCtx ctx(
      settings, std::make_shared<db::Pool>((dir.path() / "agent.sqlite3").string(), 1), logger);
  http::Request request;
  http::HandlerContext hc(ctx, request, *logger);
  EXPECT_EQ(t.getServerR(hc).status, 200u);
  EXPECT_EQ(registry.latestAsked, 1);
  // The answer must be in place before the handler runs its tool. The empty JSON object turns into
  // an empty JSON array in the response.
  runner.answer(0, "{}");  // no app installed
  EXPECT_EQ(t.getInstalledAppsR(hc).body, "[]");
  // Asserted first because commands[0] needs an element. A count of one also shows that the
  // getServerR call ran no tool.
  ASSERT_EQ(runner.commands.size(), 1u);
  EXPECT_EQ(runner.commands[0].front(), "appmgr");
}

}  // namespace
}  // namespace agent::core
