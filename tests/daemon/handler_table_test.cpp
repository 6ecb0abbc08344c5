#include "daemon/handler_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "web/pipeline.hpp"

#include "support/fake_registry.hpp"
#include "support/fake_runner.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"

namespace agent::daemon {
namespace {

using agent::testing::FakeRegistry;

TEST(AgentHandlers, EveryRouteIsBoundAndTheHandlersUseTheServicesTheyWereGiven) {
  agent::testing::TempDir dir;
  agent::testing::FakeRunner runner;
  FakeRegistry registry;
  sys::FakeClock clock;
  AgentHandlers handlers(apps::AppsEnv{runner, registry, clock}, dir / "product_key");
  http::web::HandlerTable t = handlers.table();
  ASSERT_EQ(http::web::routeRows().size(), http::web::kEndpointCount);
  for (const auto& row : http::web::routeRows()) {
    EXPECT_TRUE(t.bound(row.endpoint)) << row.method << " " << row.name;
  }

  config::AppSettings settings;
  settings.settingsDisableAuth = true;
  auto logger = std::make_shared<agent::testing::RecordingLogger>();
  context::AgentCtx ctx(
      settings, std::make_shared<db::Pool>((dir.path() / "agent.sqlite3").string(), 1), logger);
  http::Request request;
  http::web::HandlerContext hc(ctx, request, *logger);
  const http::web::Route noId{};
  EXPECT_EQ(t.handlerFor(http::web::Endpoint::GetServerR, noId)(hc).status, 200u);
  EXPECT_EQ(registry.latestAsked, 1);
  runner.answer(0, "{}");  // no app installed
  EXPECT_EQ(t.handlerFor(http::web::Endpoint::GetInstalledAppsR, noId)(hc).body, "[]");
  ASSERT_EQ(runner.commands.size(), 1u);
  EXPECT_EQ(runner.commands[0].front(), "appmgr");
}

// The routes the request pipeline answers inline without a bearer token must be exactly those whose
// handlers refuse such a request before running a tool, asking the registry or reading the
// database; with disable-auth there are none.
TEST(AgentHandlers, GuardedRoutesRefuseAnUnsignedRequestBeforeAnythingElse) {
  struct Case {
    http::web::RouteKind kind;
    std::string method;
    std::string target;
  };
  const std::vector<Case> cases = {
      {http::web::RouteKind::ServerR, "GET", "/v0"},
      {http::web::RouteKind::InstalledAppsR, "GET", "/v0/apps/installed"},
      {http::web::RouteKind::StartServerAppR, "POST", "/v0/apps/installed/x/start"},
      {http::web::RouteKind::StopServerAppR, "POST", "/v0/apps/installed/x/stop"},
      {http::web::RouteKind::AppConfigR, "GET", "/v0/apps/installed/x/config"},
      {http::web::RouteKind::AppConfigR, "PATCH", "/v0/apps/installed/x/config"},
      {http::web::RouteKind::InstallNewAppR, "POST", "/v0/apps/install"},
      {http::web::RouteKind::AvailableAppsR, "GET", "/v0/apps/available"},
      {http::web::RouteKind::UpdateAgentR, "POST", "/v0/update"},
  };
  for (bool disableAuth : {false, true}) {
    agent::testing::TempDir dir;
    agent::testing::FakeRunner runner;
    FakeRegistry registry;
    sys::FakeClock clock;
    AgentHandlers handlers(apps::AppsEnv{runner, registry, clock}, dir / "product_key");
    config::AppSettings settings;
    settings.settingsDisableAuth = disableAuth;
    auto logger = std::make_shared<agent::testing::RecordingLogger>();
    auto pool = std::make_shared<db::Pool>((dir.path() / "agent.sqlite3").string(), 1);
    context::AgentCtx ctx(settings, pool, logger);
    http::web::WebServerOptions o = agentServerOptions(ctx, handlers, clock);
    // The rows whose guard makes an unsigned request inline.
    std::vector<const http::web::RouteRow*> guarded;
    for (const auto& row : o.pipeline.routes) {
      if (o.pipeline.keyGuards && row.guarded) {
        guarded.push_back(&row);
      }
    }
    if (disableAuth) {
      EXPECT_TRUE(guarded.empty());
      continue;
    }
    auto guardedRow = [&](const Case& c) {
      return std::any_of(guarded.begin(), guarded.end(), [&](const http::web::RouteRow* row) {
        return row->kind == c.kind && row->method == c.method;
      });
    };
    for (const http::web::RouteRow* row : guarded) {
      EXPECT_TRUE(std::any_of(
          cases.begin(), cases.end(),
          [&](const Case& c) { return c.kind == row->kind && c.method == row->method; }))
          << "a guarded route without a case here: " << row->method << " " << row->name;
    }
    http::web::Pipeline path(ctx, *logger, o.handlers,
                             http::web::SessionBackend(std::string(96, 'k')), o.pipeline);
    for (const auto& c : cases) {
      if (!guardedRow(c)) {
        ADD_FAILURE() << c.target << " is not among the guarded routes";
        continue;
      }
      http::Request request;
      request.method = c.method;
      request.target = c.target;
      request.headers.add("Content-Type", "application/json");
      request.body = "{}";
      http::splitRequestTarget(request);
      EXPECT_EQ(path.plan(request).kind, http::lanes::WorkKind::Inline)
          << c.method << " " << c.target;
      EXPECT_EQ(path.handle(std::move(request)).status, 401u) << c.method << " " << c.target;
    }
    EXPECT_TRUE(runner.commands.empty());
    EXPECT_EQ(registry.latestAsked, 0);
    EXPECT_EQ(pool->openConnections(), 0);
  }
}

}  // namespace
}  // namespace agent::daemon
