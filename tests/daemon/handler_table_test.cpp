/*
 * Checks the agent's handlers together with the web layer's route table: first that each row has a
 * handler, then that the key guards act on requests sent through a whole pipeline. The pipeline is
 * built from agentServerOptions, with fakes for the tools, the registry and the clock and a real
 * pool on a temporary folder. The fakes' records and the pool's count of open connections tell
 * whether a handler did any work.
 */
#include "daemon/handler_table.hpp"

#include <gtest/gtest.h>

#include "web/pipeline.hpp"

#include "support/fake_clock.hpp"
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
  agent::testing::FakeClock clock;
  AgentHandlers handlers(apps::AppsEnv{runner, registry, clock}, dir / "product_key");
  web::HandlerTable t = handlers.table();
  // The loop below only visits rows that exist, so an endpoint without a row would go unnoticed
  // without this count.
  ASSERT_EQ(web::routeRows().size(), web::kEndpointCount);
  for (const auto& row : web::routeRows()) {
    EXPECT_TRUE(t.bound(row.endpoint)) << row.method << " " << row.name;
  }

  config::AppSettings settings;
  settings.settingsDisableAuth = true;
  auto logger = std::make_shared<agent::testing::RecordingLogger>();
  context::AgentCtx ctx(
      settings, std::make_shared<db::Pool>((dir.path() / "agent.sqlite3").string(), 1), logger);
  http::Request request;
  web::HandlerContext hc(ctx, request, *logger);
  // Called straight from the table, so no guard or route matching takes part.
  EXPECT_EQ(t.handler(web::Endpoint::GetServerR)(hc, "").status, 200u);
  EXPECT_EQ(registry.latestAsked, 1);
  runner.answer(0, "{}");  // no app installed
  EXPECT_EQ(t.handler(web::Endpoint::GetInstalledAppsR)(hc, "").body, "[]");
  ASSERT_EQ(runner.commands.size(), 1u);
  EXPECT_EQ(runner.commands[0].front(), "appmgr");
}

// With the agent's wiring, every row with a key guard refuses an unsigned request with 401, at
// once (inline) and before its handler runs a tool, asks the registry or reads the database; with
// disable-auth the guards let it through and nothing is refused at once.
TEST(AgentHandlers, GuardedRowsRefuseAnUnsignedRequestBeforeTheirHandler) {
  // Services, pool and pipeline are built anew for each setting, so the counts checked at the end
  // start from zero.
  for (bool disableAuth : {false, true}) {
    agent::testing::TempDir dir;
    agent::testing::FakeRunner runner;
    FakeRegistry registry;
    agent::testing::FakeClock clock;
    AgentHandlers handlers(apps::AppsEnv{runner, registry, clock}, dir / "product_key");
    config::AppSettings settings;
    settings.settingsDisableAuth = disableAuth;
    auto logger = std::make_shared<agent::testing::RecordingLogger>();
    auto pool = std::make_shared<db::Pool>((dir.path() / "agent.sqlite3").string(), 1);
    context::AgentCtx ctx(settings, pool, logger);
    daemon::WebServerOptions o = agentServerOptions(ctx, handlers, clock);
    // The guards are on in both passes; only keyGuards follows the setting.
    ASSERT_TRUE(o.pipeline.guards);
    EXPECT_EQ(o.pipeline.keyGuards, !disableAuth);
    web::Pipeline path(ctx, *logger, o.handlers, web::SessionBackend(std::string(96, 'k')),
                       o.pipeline);
    std::size_t guarded = 0;
    for (const web::RouteRow& row : o.pipeline.routes) {
      if (row.guard == web::Guard::None) {
        continue;
      }
      ++guarded;
      http::Request request;
      request.method = std::string(row.method);
      for (std::string_view piece : row.pattern) {
        // An empty piece of the pattern is filled with "x" so that the target has a segment there:
        // the pieces "a" and "" give "/a/x".
        request.target += "/" + std::string(piece.empty() ? "x" : piece);
      }
      request.headers.add("Content-Type", "application/json");
      request.body = "{}";
      http::splitRequestTarget(request);
      SCOPED_TRACE(request.method + " " + request.target);
      // The plan is asked for first, because handle is given the request by move.
      const bool inlined = path.plan(request).kind == lanes::WorkKind::Inline;
      EXPECT_EQ(inlined, !disableAuth);
      // With authorization disabled the requests are only planned. Handling them would run the
      // handlers and spoil the zero counts below.
      if (!disableAuth) {
        const http::Response refusal = path.handle(std::move(request));
        EXPECT_EQ(refusal.status, 401u);
        EXPECT_EQ(refusal.body, "");
        EXPECT_EQ(refusal.headers.get("Content-Type"), std::string(http::kTextContentType));
      }
    }
    // A fixed number, so a row that gains or loses its guard shows up here and not just as one
    // more or one fewer pass of the loop.
    EXPECT_EQ(guarded, 9u);
    EXPECT_TRUE(runner.commands.empty());
    EXPECT_EQ(registry.latestAsked, 0);
    // Zero even though the pool exists, so neither building the pipeline nor the refusals opened a
    // connection.
    EXPECT_EQ(pool->openConnections(), 0);
    if (disableAuth) {
      // The guards let the unsigned request through to its handler.
      http::Request status;
      status.method = "GET";
      status.target = "/v0";
      http::splitRequestTarget(status);
      EXPECT_EQ(path.handle(std::move(status)).status, 200u);
      // Comes after the zero checks because this request raises the count to 1.
      EXPECT_EQ(registry.latestAsked, 1);
    }
  }
}

}  // namespace
}  // namespace agent::daemon
