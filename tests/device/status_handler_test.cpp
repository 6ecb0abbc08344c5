#include "device/status_handler.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "context/agent_ctx.hpp"
#include "db/pool.hpp"
#include "device/device_support.hpp"
#include "domain/show.hpp"

namespace agent::device {
namespace {

using domain::AppVersion;
using domain::QbError;
using domain::Result;

class GetServer : public ::testing::Test {
 protected:
  std::unique_ptr<context::AgentCtx> makeCtx(bool disableAuth) {
    config::AppSettings settings;
    settings.settingsDisableAuth = disableAuth;
    return std::make_unique<context::AgentCtx>(
        settings, std::make_shared<db::Pool>(dir / "agent.sqlite3", 1), logger);
  }
  // Runs the handler; an early answer is returned like a normal one.
  http::Response run(context::AgentCtx& app, http::Request& request) {
    web::HandlerContext ctx(app, request, *logger);
    try {
      return serverStatusAnswer(ctx, [&]() -> Result<AppVersion, QbError> {
        ++registryCalls;
        return registryAnswer;
      });
    } catch (const web::EarlyResponse& early) {
      return early.response;
    }
  }

  testing::TempDir dir;
  std::shared_ptr<testing::RecordingLogger> logger = std::make_shared<testing::RecordingLogger>();
  Result<AppVersion, QbError> registryAnswer = AppVersion{0, 1, 0};
  int registryCalls = 0;
};

TEST_F(GetServer, AnswersTheFullStatusToAnOwner) {
  auto app = makeCtx(false);
  http::Request request;
  request.vault.put(app->agentAuthKeySlot(), 1);
  const auto res = run(*app, request);
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.headers.get("Content-Type"), std::string(http::kJsonContentType));
  EXPECT_EQ(nlohmann::json::parse(res.body), nlohmann::json::parse(R"({
      "status": "RUNNING", "versionInstalled": "0.0.0", "versionLatest": "0.1.0",
      "specs": {"model": "Mirel 0"}})"));
  EXPECT_EQ(registryCalls, 1);
}

TEST_F(GetServer, ARegistryErrorBecomesItsErrorAnswer) {
  registryAnswer = domain::failure(QbError(
      domain::RegistryParseE{"sys/version/agent", "Error in $: key \"version\" not present"}));
  auto app = makeCtx(true);
  http::Request request;
  const auto res = run(*app, request);
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(nlohmann::json::parse(res.body)["code"], "REGISTRY_ERROR");
}

TEST(ServerRes, JsonAndDisplayForms) {
  const ServerRes res{domain::AppStatus::Running, AppVersion{0, 0, 0}, AppVersion{0, 1, 0},
                      deviceSpecs()};
  EXPECT_EQ(domain::jsonText(res, serverResToJson),
            R"({"status":"RUNNING","versionInstalled":"0.0.0","versionLatest":"0.1.0",)"
            R"("specs":{"model":"Mirel 0"}})");
  EXPECT_EQ(domain::show(res),
            "ServerRes {serverStatus = Running, serverVersionInstalled = 0.0.0, "
            "serverVersionLatest = 0.1.0, serverSpecs = Object (fromList [(\"model\",String "
            "\"Mirel 0\")])}");
  // Nested values and the parentheses of a JSON value written as an argument.
  const ServerRes nested{domain::AppStatus::Running, AppVersion{0, 0, 0}, AppVersion{0, 0, 0},
                         domain::JsonValue::parse(R"({"a":[1,"x",null,true,{}],"b":-2})")};
  EXPECT_EQ(domain::show(nested).substr(domain::show(nested).find("serverSpecs")),
            "serverSpecs = Object (fromList [(\"a\",Array [Number 1,String \"x\",Null,Bool "
            "True,Object (fromList [])]),(\"b\",Number -2)])}");
}

}  // namespace
}  // namespace agent::device
